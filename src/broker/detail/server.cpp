#include "broker/detail/server.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "broker/detail/access.hpp"
#include "broker/detail/accounts.hpp"
#include "broker/detail/assets.hpp"
#include "broker/detail/caps.hpp"
#include "broker/detail/cluster_accounts.hpp"
#include "broker/detail/cluster_logins.hpp"
#include "broker/detail/cluster_records.hpp"
#include "broker/detail/cluster_router.hpp"
#include "broker/detail/connection_host.hpp"
#include "broker/detail/connections.hpp"
#include "broker/detail/http.hpp"
#include "broker/detail/http_routes.hpp"
#include "broker/detail/hub.hpp"
#include "broker/detail/listener.hpp"
#include "broker/detail/login_sessions.hpp"
#include "broker/detail/metrics.hpp"
#include "broker/detail/presence.hpp"
#include "broker/detail/router.hpp"
#include "broker/detail/secrets.hpp"
#include "bus/bus.hpp"
#include "config/config.hpp"
#include "platform/log_line.hpp"
#include "platform/unique_fd.hpp"
#include "platform/whole_file.hpp"

namespace nolva::broker::detail {
namespace {

namespace net = boost::asio;
namespace fs = std::filesystem;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using platform::LogLine;

constexpr auto kStatePoll = 500ms;

fs::path login_sessions_path(const fs::path& state_dir) { return state_dir / "login-sessions.json"; }

// The wiring: options, the serve lock, signals, the state file's polling and revocation,
// presence, the login sessions' file and shutdown. The rooms do the rest.
class Server final : public ConnectionHost {
 public:
  explicit Server(const ServeOptions& options)
      : options_(options), state_(options.state_dir), signals_(ioc_, SIGINT, SIGTERM, SIGHUP),
        state_timer_(ioc_), presence_timer_(ioc_), stop_timer_(ioc_) {}

  int run();

  net::io_context& ioc() override { return ioc_; }
  Hub& hub() override { return *hub_; }
  Metrics& metrics() override { return metrics_; }
  Response answer_http(const Request& request, const std::string& remote) override {
    return routes_->answer(request, remote, std::chrono::system_clock::now());
  }
  std::variant<Admitted, Response> upgrade(const Request& request, const std::string& remote) override;
  const std::optional<std::string>& hsts() const override { return hsts_; }
  std::string new_connection_id() override {
    return options_.cluster ? cluster_connection_id(options_.cluster->node_id) : "conn_" + random_hex(8);
  }
  void connection_ended() override { maybe_finish(); }

 private:
  void throttled(std::string_view key, LogLine line);
  /// A node of a cluster: the bus, the presence bucket and the router over them; the error
  /// to print when the bus cannot be reached or the bucket opened.
  std::optional<std::string> join_cluster(const ClusterOptions& cluster);
  /// Every second: this node's liveness, and the other nodes'.
  void tick_cluster();
  void wait_signal();
  void poll_state();
  void reload(std::string_view why);
  /// Takes new accounts: what rests on a removed machine or token ends.
  void apply_accounts(Accounts accounts, std::string_view why);
  void schedule_presence();
  void write_presence_now();
  void shutdown();
  void maybe_finish();
  void load_login_sessions();
  void save_login_sessions();
  void load_cluster_logins();

  ServeOptions options_;
  StateDir state_;
  Accounts accounts_;
  // Declared before the io_context: connections its queued handlers still hold when it is
  // destroyed give their places back here.
  Caps caps_;
  Metrics metrics_;
  LogThrottle log_throttle_;
  net::io_context ioc_{1};
  Listener listener_{*this, caps_, metrics_, log_throttle_};
  net::signal_set signals_;
  net::steady_timer state_timer_;
  net::steady_timer presence_timer_;
  net::steady_timer stop_timer_;
  std::optional<Access> access_;
  std::optional<std::string> hsts_;
  std::optional<HttpRoutes> routes_;
  Assets assets_{std::span<const EmbeddedAsset>(kEmbeddedAssets, kEmbeddedAssetCount)};
  Connections connections_;
  // A cluster's node: the bus outlives the bucket, both outlive the router and its
  // subscriptions.
  std::unique_ptr<bus::Bus> bus_;
  std::unique_ptr<bus::Bucket> presence_bucket_;
  std::unique_ptr<bus::Bucket> nodes_bucket_;
  std::unique_ptr<bus::Bucket> accounts_bucket_;
  std::unique_ptr<bus::Bucket> logins_bucket_;
  std::unique_ptr<bus::Subscription> logins_watch_;
  std::unique_ptr<LoginBucket> logins_;
  bool bus_connected_ = true;  // a node of a cluster: false from a loss of the bus to its return
  std::unique_ptr<bus::Subscription> accounts_watch_;
  AccountsMirror accounts_mirror_;
  bool accounts_pending_ = false;
  std::unique_ptr<Router> router_;
  ClusterRouter* cluster_router_ = nullptr;  // router_, on a node of a cluster
  std::optional<Hub> hub_;
  net::steady_timer cluster_timer_{ioc_};
  PresencePacer presence_pacer_;
  struct stat state_stat_ {};
  bool state_seen_ = false;
  bool presence_pending_ = false;
  bool stopping_ = false;
  platform::UniqueFd serve_lock_;
};

int Server::run() {
  // Every connection is a descriptor: take all the system allows this process.
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    if (files.rlim_cur < files.rlim_max) {
      rlim_t hard = files.rlim_max;
      files.rlim_cur = hard;
      if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ::getrlimit(RLIMIT_NOFILE, &files);
    }
    metrics_.open_files_limit = files.rlim_cur == RLIM_INFINITY ? 0 : static_cast<std::uint64_t>(files.rlim_cur);
  }
  std::size_t max_connections = options_.max_connections;
  if (metrics_.open_files_limit > 0)
    max_connections = std::min<std::size_t>(max_connections, std::max<std::uint64_t>(1, metrics_.open_files_limit / 4 * 3));
  caps_.set_limits({max_connections, options_.max_connections_per_user, options_.max_handshakes_per_address});
  metrics_.max_connections = max_connections;
  metrics_.max_connections_per_user = options_.max_connections_per_user;
  metrics_.max_handshakes_per_address = options_.max_handshakes_per_address;
  // One broker per state folder: `list` reads its presence, and two would fight over it.
  std::error_code fs_error;
  fs::create_directories(options_.state_dir, fs_error);
  ::chmod(options_.state_dir.c_str(), 0700);
  fs::path lock_path = options_.state_dir / "serve.lock";
  serve_lock_.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
  if (!serve_lock_) {
    std::cerr << "nolva-broker: cannot open " << lock_path.string() << ": "
              << std::generic_category().message(errno) << "\n";
    return 1;
  }
  if (::flock(serve_lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    std::cerr << "nolva-broker: another nolva-broker is serving " << options_.state_dir.string() << "\n";
    return 1;
  }
  // A node of a cluster reads the cluster's accounts from the bus instead.
  if (!options_.cluster) {
    auto accounts = state_.read();
    if (!accounts) {
      std::cerr << "nolva-broker: " << accounts.error().message << "\n";
      return 1;
    }
    accounts_ = std::move(*accounts);
    state_seen_ = ::stat(state_.accounts_path().c_str(), &state_stat_) == 0;
  }

  boost::system::error_code ec;
  auto address = net::ip::make_address(options_.listen_host == "localhost" ? "127.0.0.1" : options_.listen_host, ec);
  if (ec) {
    std::cerr << "nolva-broker: --listen wants an IP address (or localhost), not " << options_.listen_host << "\n";
    return 2;
  }
  if (options_.tls_cert.has_value() != options_.tls_key.has_value()) {
    std::cerr << "nolva-broker: --tls-cert and --tls-key go together\n";
    return 2;
  }
  if (!address.is_loopback() && !options_.tls_cert && !options_.insecure_listen) {
    std::cerr << "nolva-broker: refusing to listen on " << address.to_string()
              << " without TLS: credentials would cross the network in clear; give --tls-cert and "
                 "--tls-key (or --insecure-listen behind a TLS proxy)\n";
    return 1;
  }
  if (options_.tls_cert) {
    if (auto error = listener_.use_tls(*options_.tls_cert, *options_.tls_key)) {
      std::cerr << "nolva-broker: " << *error << "\n";
      return 1;
    }
  }
  if (options_.proxy_protocol) listener_.require_proxy_header();
  if (options_.cluster) {
    if (auto error = join_cluster(*options_.cluster)) {
      std::cerr << "nolva-broker: " << *error << "\n";
      return 1;
    }
  } else {
    router_ = std::make_unique<MemoryRouter>(connections_);
  }
  hub_.emplace(connections_, *router_, metrics_, accounts_, rfc3339_now(),
               HubHooks{[] { return rfc3339_now(); }, [this] { schedule_presence(); }});
  if (auto error = listener_.listen(tcp::endpoint(address, options_.listen_port))) {
    std::cerr << "nolva-broker: " << *error << "\n";
    return 1;
  }
  std::uint16_t port = listener_.port();
  AccessSettings settings{listener_.tls(), authority(address, port), address.is_loopback(), port,
                          options_.public_url};
  auto access = Access::make(settings);
  if (!access) {
    std::cerr << "nolva-broker: " << access.error() << "\n";
    return 2;
  }
  access_.emplace(std::move(*access));
  hsts_ = access_->strict_transport_security();
  routes_.emplace(*access_, accounts_, assets_, metrics_, log_throttle_,
                  HttpRouteHooks{[this] { save_login_sessions(); },
                                 [this](std::string_view login) { hub_->end_login(login); },
                                 options_.cluster ? std::function<bool()>([this] { return bus_connected_; })
                                                  : std::function<bool()>()});
  load_login_sessions();

  listener_.start();
  wait_signal();
  if (!options_.cluster) poll_state();
  write_presence_now();
  LogLine serving("[broker] serving");
  serving.kv("origin", access_->origin()).kv("state", options_.state_dir.string())
      .kv("openFiles", metrics_.open_files_limit).kv("maxConnections", max_connections)
      .kv("maxConnectionsPerUser", options_.max_connections_per_user)
      .kv("maxHandshakesPerAddress", options_.max_handshakes_per_address);
  if (options_.proxy_protocol) serving.kv("proxyProtocol", "required");
  serving.emit();
  // The line scripts wait for, on standard output by itself.
  platform::write_all_ignoring_errors(1, "listening " + access_->origin() + "\n");
  ioc_.run();
  std::error_code ignored;
  fs::remove(presence_path(options_.state_dir), ignored);
  LogLine("[broker] stopped").emit();
  return 0;
}

std::optional<std::string> Server::join_cluster(const ClusterOptions& cluster) {
  bus::NatsOptions nats;
  nats.servers = cluster.servers;
  nats.name = "nolva-broker " + cluster.node_id;
  nats.credentials_file = cluster.credentials_file;
  nats.ca_file = cluster.ca_file;
  metrics_.cluster.emplace();
  bus::BusEvents events;
  events.disconnected = [this] {
    bus_connected_ = false;
    LogLine("[broker] bus disconnected").emit();
  };
  events.reconnected = [this] {
    bus_connected_ = true;
    ++metrics_.cluster->bus_reconnects;
    LogLine("[broker] bus reconnected").emit();
    if (cluster_router_) cluster_router_->bus_lost();
  };
  events.lost = [this](const bus::BusError& error) {
    throttled("bus_lost", std::move(LogLine("[broker] bus error").kv("error", error.message())));
    if (cluster_router_) cluster_router_->lost(error);
  };
  auto connected = bus::connect_nats(ioc_, nats, std::move(events));
  if (!connected) return connected.error().message();
  bus_ = std::move(*connected);
  // Presence in memory, rebuilt by the nodes; accounts on file; both replicated.
  bool single = false;
  auto bucket = open_bucket(*bus_, presence_bucket_options(), &single);
  if (!bucket) return bucket.error().message();
  presence_bucket_ = std::move(*bucket);
  if (single) LogLine("[broker] buckets not replicated").kv("reason", "the bus is a single NATS server").emit();
  bucket = open_bucket(*bus_, nodes_bucket_options());
  if (!bucket) return bucket.error().message();
  nodes_bucket_ = std::move(*bucket);
  bucket = open_bucket(*bus_, accounts_bucket_options());
  if (!bucket) return bucket.error().message();
  accounts_bucket_ = std::move(*bucket);
  bucket = open_bucket(*bus_, logins_bucket_options(LoginLimits{}.lifetime));
  if (!bucket) return bucket.error().message();
  logins_bucket_ = std::move(*bucket);
  logins_ = std::make_unique<LoginBucket>(*logins_bucket_);
  auto entries = accounts_bucket_->entries();
  if (!entries) return entries.error().message();
  for (const auto& entry : *entries) accounts_mirror_.apply(entry);
  accounts_ = accounts_mirror_.accounts();
  if (auto file = state_.read(); file && (!file->machines().empty() || !file->ui_tokens().empty()))
    LogLine("[broker] accounts.json not read").kv("reason", "a node of a cluster takes the accounts from the bus")
        .emit();
  // Every change, on every node: a revocation closes what rests on it everywhere.
  accounts_watch_ = accounts_bucket_->watch([this](const bus::Entry& entry) {
    if (!accounts_mirror_.apply(entry) || accounts_pending_) return;
    accounts_pending_ = true;
    net::post(ioc_, [this] {  // one rebuild for a burst of changes
      accounts_pending_ = false;
      apply_accounts(accounts_mirror_.accounts(), "cluster");
    });
  });
  auto router = std::make_unique<ClusterRouter>(connections_, *bus_, *presence_bucket_, *nodes_bucket_,
                                                *metrics_.cluster,
                                                ClusterSettings{cluster.node_id, [] { return rfc3339_now(); }, {}});
  router->start([node = cluster.node_id] { LogLine("[broker] presence loaded").kv("node", node).emit(); });
  cluster_router_ = router.get();
  router_ = std::move(router);
  tick_cluster();
  LogLine("[broker] joined the cluster").kv("node", cluster.node_id).kv("busServers", cluster.servers.size()).emit();
  return std::nullopt;
}

void Server::tick_cluster() {
  cluster_timer_.expires_after(1s);
  cluster_timer_.async_wait([this](boost::system::error_code ec) {
    if (ec || stopping_) return;
    cluster_router_->tick();
    if (access_) logins_->tick(access_->sessions().all());
    tick_cluster();
  });
}

void Server::throttled(std::string_view key, LogLine line) {
  if (auto count = log_throttle_.admit(key, std::chrono::steady_clock::now())) line.kv("count", *count).emit();
}

std::variant<ConnectionHost::Admitted, Response> Server::upgrade(const Request& request, const std::string& remote) {
  auto decision = routes_->authorize(request, remote, std::chrono::system_clock::now());
  if (auto* refused = std::get_if<Response>(&decision)) return std::move(*refused);
  Grant& grant = std::get<Grant>(decision);
  // A daemon that reconnects replaces its own connection: it takes no new place.
  bool replaces = grant.kind == EndpointKind::Daemon && hub_->online_here(grant.machine_id);
  auto [slot, refused] = caps_.connection(grant.user_id, replaces);
  if (refused == Caps::Refused::None) return Admitted{std::move(grant), std::move(slot)};
  std::string_view reason = refused == Caps::Refused::TooManyConnections ? "too_many_connections"
                                                                         : "too_many_user_connections";
  std::string_view why = refused == Caps::Refused::TooManyConnections
                             ? "the broker holds as many connections as it takes; try again later"
                             : "this user holds as many connections as the broker allows";
  metrics_.refuse(reason);
  throttled(reason, std::move(LogLine("[broker] refused").kv("path", target_path(request.target()))
                                  .kv("reason", reason).kv("status", 503).kv("user", grant.user_id)
                                  .kv("remote", remote)));
  Answer answer = text_answer(http::status::service_unavailable, why);
  answer.headers.emplace_back(http::field::retry_after, "1");
  Response response = build_response(request, std::move(answer));
  response.keep_alive(false);
  return response;
}

void Server::wait_signal() {
  signals_.async_wait([this](boost::system::error_code ec, int signal) {
    if (ec) return;
    if (signal == SIGHUP) {
      if (!options_.cluster) reload("sighup");
      listener_.reload_tls();
      wait_signal();
      return;
    }
    LogLine("[broker] stopping").kv("signal", signal == SIGINT ? "SIGINT" : "SIGTERM").emit();
    shutdown();
  });
}

void Server::poll_state() {
  state_timer_.expires_after(kStatePoll);
  state_timer_.async_wait([this](boost::system::error_code ec) {
    if (ec || stopping_) return;
    struct stat now {};
    bool seen = ::stat(state_.accounts_path().c_str(), &now) == 0;
    bool changed = seen != state_seen_ ||
                   (seen && (now.st_ino != state_stat_.st_ino || now.st_size != state_stat_.st_size ||
                             now.st_mtim.tv_sec != state_stat_.st_mtim.tv_sec ||
                             now.st_mtim.tv_nsec != state_stat_.st_mtim.tv_nsec));
    if (changed) reload("changed");
    poll_state();
  });
}

void Server::reload(std::string_view why) {
  state_seen_ = ::stat(state_.accounts_path().c_str(), &state_stat_) == 0;
  auto accounts = state_.read();
  if (!accounts) {
    LogLine("[broker] state reload failed").kv("error", accounts.error().message).emit();
    return;
  }
  apply_accounts(std::move(*accounts), why);
}

void Server::apply_accounts(Accounts accounts, std::string_view why) {
  bool changed = !(accounts == accounts_);
  accounts_ = std::move(accounts);
  LogLine("[broker] state reloaded").kv("why", why).kv("machines", accounts_.machines().size())
      .kv("uiTokens", accounts_.ui_tokens().size()).emit();
  if (!changed) return;
  // Login sessions and connections that rest on a removed machine or token end now.
  if (access_ && access_->revoke(accounts_)) save_login_sessions();
  hub_->revoke();
}

// At most once a second: a reconnect storm changes presence thousands of times a second.
void Server::schedule_presence() {
  if (presence_pending_ || stopping_) return;
  presence_pending_ = true;
  presence_timer_.expires_at(presence_pacer_.due(std::chrono::steady_clock::now()));
  presence_timer_.async_wait([this](boost::system::error_code ec) {
    presence_pending_ = false;
    if (!ec) write_presence_now();
  });
}

void Server::write_presence_now() {
  write_presence(options_.state_dir, PresenceFile{static_cast<std::int32_t>(::getpid()), connections_.online_machines()});
  presence_pacer_.wrote(std::chrono::steady_clock::now());
}

long long unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void Server::load_login_sessions() {
  if (logins_bucket_) return load_cluster_logins();
  fs::path path = login_sessions_path(options_.state_dir);
  auto read = platform::read_whole_file_if_exists(path);
  if (!read) {
    LogLine("[broker] login sessions not restored").kv("file", path.string()).kv("error", read.error().message()).emit();
    return;
  }
  if (!*read) return;
  const std::string& text = **read;
  long long now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  auto loaded = LoginSessions::decode(text, access_->sessions().limits(), now);
  if (!loaded) {
    // Consoles log in again; nothing else rests on this file.
    LogLine("[broker] login sessions not restored").kv("file", path.string()).kv("error", loaded.error()).emit();
    return;
  }
  access_->sessions() = std::move(*loaded);
  access_->revoke(accounts_);
  save_login_sessions();  // without what expired or was revoked while the broker was away
  LogLine("[broker] login sessions restored").kv("sessions", access_->sessions().size()).emit();
}

// A node of a cluster shares its login sessions through the bucket, so a browser logged in on
// one node is let in by every node, and a logout anywhere ends the session's consoles on all.
void Server::load_cluster_logins() {
  auto entries = logins_bucket_->entries();
  if (!entries) {
    LogLine("[broker] login sessions not restored").kv("error", entries.error().message()).emit();
  } else {
    long long now = unix_now();
    for (const auto& entry : *entries) {
      auto session = decode_login_session(entry.value);
      if (!session) continue;
      logins_->held(session->cookie_sha256);
      access_->sessions().insert(std::move(*session), now);
    }
  }
  access_->revoke(accounts_);
  save_login_sessions();
  logins_watch_ = logins_bucket_->watch([this](const bus::Entry& entry) {
    if (!entry.key.starts_with("s.")) return;
    std::string digest = entry.key.substr(2);
    if (entry.deleted) {
      logins_->gone(digest);
      if (access_->sessions().end_digest(digest) && hub_) hub_->end_login(digest);
      return;
    }
    auto session = decode_login_session(entry.value);
    // Ended here while the bus was away: its erase is still to come.
    if (!session || access_->sessions().contains_digest(digest) || logins_->ending(digest)) return;
    logins_->held(digest);
    access_->sessions().insert(std::move(*session), unix_now());
  });
  LogLine("[broker] login sessions restored").kv("sessions", access_->sessions().size()).emit();
}

void Server::save_login_sessions() {
  if (logins_) {
    // What changed since the bucket last heard from this node: made here, or ended here
    // (logout, eviction, expiry, revocation).
    logins_->sync(access_->sessions().all());
    return;
  }
  fs::path path = login_sessions_path(options_.state_dir);
  if (auto written = config::write_private_file(path, access_->sessions().encode(), 0600); !written)
    LogLine("[broker] login sessions not saved").kv("file", path.string()).kv("error", written.error().message()).emit();
}

void Server::shutdown() {
  stopping_ = true;
  routes_->stop();
  hub_->stop();
  listener_.stop();
  boost::system::error_code ignored;
  signals_.cancel(ignored);
  state_timer_.cancel();
  presence_timer_.cancel();
  cluster_timer_.cancel();
  if (cluster_router_) cluster_router_->leave();
  hub_->close_all(kCloseGoingAway, "broker stopping");
  // Whatever has not closed by then (an HTTP client holding a keep-alive) is cut.
  stop_timer_.expires_after(kCloseGrace + 500ms);
  stop_timer_.async_wait([this](boost::system::error_code ec) {
    if (!ec) ioc_.stop();
  });
  maybe_finish();
}

void Server::maybe_finish() {
  if (stopping_ && connections_.empty()) ioc_.stop();
}

}  // namespace

int serve(const ServeOptions& options) {
  Server server(options);
  return server.run();
}

}  // namespace nolva::broker::detail
