// What each HTTP path answers, and what a refusal counts.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/detail/http_routes.hpp"
#include "broker/detail/secrets.hpp"

namespace nolva::broker::detail {
namespace {

const std::string kToken(64, 'a');
const SystemTime kNow = SystemTime(std::chrono::seconds(1'800'000'000));
const EmbeddedAsset kFiles[] = {{"/", "index.html", "<!doctype html>", ""}};

Request request(http::verb verb, std::string target, std::map<std::string, std::string> headers = {}) {
  Request r{verb, target, 11};
  if (!headers.count("Host")) r.set(http::field::host, "127.0.0.1:8787");
  for (const auto& [name, value] : headers) r.set(name, value);
  r.prepare_payload();
  return r;
}

struct RoutesFixture {
  Access access = std::move(*Access::make(AccessSettings{false, "127.0.0.1:8787", true, 8787, {}}));
  Accounts accounts;
  Assets assets{kFiles};
  Metrics metrics;
  LogThrottle throttle;
  int saved = 0;
  std::vector<std::string> ended;
  HttpRoutes routes{access, accounts, assets, metrics, throttle,
                    HttpRouteHooks{[this] { ++saved; }, [this](std::string_view login) { ended.emplace_back(login); }, {}}};
  RoutesFixture() {
    accounts.add_ui_token({"ui_alice", "alice", sha256_hex(kToken), "2026-01-01T00:00:00Z"});
  }
};

// A node of a cluster cut off from its bus leaves a balancer's pool by its /healthz.
TEST(HttpRoutes, HealthSaysWhetherTheNodeReachesItsBus) {
  struct Case {
    std::string name;
    std::function<bool()> bus_connected;
    http::status status;
    std::string body;
  };
  for (const auto& c : std::vector<Case>{{"a single node", {}, http::status::ok, "serving"},
                                         {"a node on the bus", [] { return true; }, http::status::ok, "serving"},
                                         {"a node cut off", [] { return false; }, http::status::service_unavailable,
                                          "bus unreachable"}}) {
    SCOPED_TRACE(c.name);
    RoutesFixture f;
    HttpRoutes routes{f.access, f.accounts, f.assets, f.metrics, f.throttle, HttpRouteHooks{{}, {}, c.bus_connected}};
    Response response = routes.answer(request(http::verb::get, "/healthz"), "127.0.0.1:5000", kNow);
    EXPECT_EQ(response.result(), c.status);
    EXPECT_EQ(response.body(), std::to_string(static_cast<unsigned>(c.status)) + " " +
                                   std::string(http::obsolete_reason(c.status)) + ": " + c.body + "\n");
  }
}

TEST(HttpRoutes, EachPathAnswersItsOwnWay) {
  struct Case {
    std::string name;
    Request request;
    http::status status;
    std::string allow;     // the Allow header, when one is due
    std::string refusal;   // the reason counted, when refused
  };
  std::vector<Case> cases = {
      {"health", request(http::verb::get, "/healthz"), http::status::ok, "", ""},
      {"health from any host name", request(http::verb::get, "/healthz", {{"Host", "evil.example"}}), http::status::ok, "", ""},
      {"metrics", request(http::verb::get, "/metrics"), http::status::ok, "", ""},
      {"metrics on a rebound name", request(http::verb::get, "/metrics", {{"Host", "evil.example"}}), http::status::forbidden, "", "bad_host"},
      {"the console", request(http::verb::get, "/"), http::status::ok, "", ""},
      {"the console on a rebound name", request(http::verb::get, "/", {{"Host", "evil.example"}}), http::status::forbidden, "", "bad_host"},
      {"nothing there", request(http::verb::get, "/nothing"), http::status::not_found, "", ""},
      {"a POST elsewhere", request(http::verb::post, "/metrics"), http::status::method_not_allowed, "GET, HEAD", ""},
      {"a PUT to /login", request(http::verb::put, "/login"), http::status::method_not_allowed, "GET, HEAD, POST", ""},
      {"a GET of /logout", request(http::verb::get, "/logout"), http::status::method_not_allowed, "POST", ""},
      {"/ui without a WebSocket", request(http::verb::get, "/ui", {{"Authorization", "Bearer " + kToken}}),
       http::status::upgrade_required, "", ""},
      {"/ui without a credential", request(http::verb::get, "/ui"), http::status::unauthorized, "", "no_session"},
      {"/daemon with a wrong credential", request(http::verb::get, "/daemon?kind=daemon&userId=a&machineId=m&credential=x"),
       http::status::unauthorized, "", "bad_credential"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoutesFixture f;
    Response response = f.routes.answer(c.request, "127.0.0.1:5000", kNow);
    EXPECT_EQ(response.result(), c.status);
    EXPECT_EQ(std::string(response[http::field::allow]), c.allow);
    if (c.refusal.empty()) {
      EXPECT_TRUE(f.metrics.refusals.empty());
    } else {
      EXPECT_EQ(f.metrics.refusals[c.refusal], 1u);
    }
  }
}

TEST(HttpRoutes, AStoppingBrokerRefusesUpgradesAndALoginIsSaved) {
  RoutesFixture f;
  Request ui = request(http::verb::get, "/ui", {{"Authorization", "Bearer " + kToken}});
  auto granted = f.routes.authorize(ui, "127.0.0.1:5000", kNow);
  ASSERT_TRUE(std::holds_alternative<Grant>(granted));
  EXPECT_EQ(std::get<Grant>(granted).user_id, "alice");
  f.routes.stop();
  auto refused = f.routes.authorize(ui, "127.0.0.1:5000", kNow);
  ASSERT_TRUE(std::holds_alternative<Response>(refused));
  EXPECT_EQ(std::get<Response>(refused).result(), http::status::service_unavailable);
  EXPECT_EQ(f.metrics.refusals["stopping"], 1u);

  Response login = f.routes.answer(request(http::verb::get, "/login?token=" + kToken), "127.0.0.1:5000", kNow);
  EXPECT_EQ(login.result(), http::status::see_other);
  EXPECT_EQ(f.saved, 1);
}

}  // namespace
}  // namespace nolva::broker::detail
