// The console's files as served: content type, ETag revalidation and the gzip choice.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/detail/assets.hpp"
#include "broker/detail/secrets.hpp"

namespace nolva::broker::detail {
namespace {

const EmbeddedAsset kFiles[] = {
    {"/", "index.html", "<!doctype html>", ""},
    {"/app.js", "app.js", "console.log(1)", "GZIPPED"},
};

Request get(std::string target, std::vector<std::pair<http::field, std::string>> headers, http::verb verb = http::verb::get) {
  Request r{verb, target, 11};
  for (auto& [field, value] : headers) r.set(field, value);
  return r;
}

TEST(Assets, ServeEachFileWithItsTagAndEncoding) {
  Assets assets(kFiles);
  const std::string app_tag = "\"" + sha256_hex("console.log(1)").substr(0, 32) + "\"";
  struct Case {
    std::string name;
    Request request;
    http::status status;
    std::string body, encoding, type;
  };
  const std::string js = "text/javascript; charset=utf-8";
  std::vector<Case> cases = {
      {"plain", get("/app.js", {}), http::status::ok, "console.log(1)", "", js},
      {"gzip taken", get("/app.js", {{http::field::accept_encoding, "br, gzip"}}), http::status::ok, "GZIPPED", "gzip", js},
      {"gzip in capitals", get("/app.js", {{http::field::accept_encoding, "GZIP"}}), http::status::ok, "GZIPPED", "gzip", js},
      {"other encodings only", get("/app.js", {{http::field::accept_encoding, "br"}}), http::status::ok, "console.log(1)", "", js},
      {"no gzip that pays", get("/", {{http::field::accept_encoding, "gzip"}}), http::status::ok, "<!doctype html>", "",
       "text/html; charset=utf-8"},
      {"the tag matches", get("/app.js", {{http::field::if_none_match, app_tag}}), http::status::not_modified, "", "", js},
      {"a stale tag", get("/app.js", {{http::field::if_none_match, "\"0\""}}), http::status::ok, "console.log(1)", "", js},
      {"the tag of another file", get("/", {{http::field::if_none_match, app_tag}}), http::status::ok, "<!doctype html>",
       "", "text/html; charset=utf-8"},
      {"HEAD", get("/app.js", {}, http::verb::head), http::status::ok, "", "", js},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path(target_path(c.request.target()));
    auto response = assets.answer(path, c.request);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result(), c.status);
    EXPECT_EQ(response->body(), c.body);
    EXPECT_EQ(std::string((*response)[http::field::content_encoding]), c.encoding);
    if (c.status == http::status::ok) {
      EXPECT_EQ(std::string((*response)[http::field::content_type]), c.type);
    }
    if (path == "/app.js") {
      EXPECT_EQ(std::string((*response)[http::field::etag]), app_tag);
    }
  }
  EXPECT_FALSE(assets.answer("/missing.js", get("/missing.js", {})));
  EXPECT_FALSE(assets.answer("/app.js/", get("/app.js/", {})));
}

}  // namespace
}  // namespace nolva::broker::detail
