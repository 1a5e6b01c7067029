#pragma once

// Every HTTP answer the broker writes is built here, so a refusal, a redirect and a page
// carry the same security headers.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace nolva::broker::detail {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

/// Scripts, styles, images and connections from this origin only; no framing, no inline code.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'self'; manifest-src 'self'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'";

struct Answer {
  http::status status = http::status::ok;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<http::field, std::string>> headers;  // besides the common ones
  bool cacheable = false;  // console files: revalidated by ETag; everything else no-store
};

/// The response to `request` carrying `answer`, the security headers and the keep-alive
/// the request asked for. A HEAD request gets the headers and no body.
Response build_response(const Request& request, Answer answer);

/// A short plain-text answer ("401 Unauthorized: invalid or revoked token\n").
Answer text_answer(http::status status, std::string_view why);

/// The content type for a file name, from its extension (application/octet-stream when unknown).
std::string_view content_type_for(std::string_view file);

/// The path of a request target without its query, and its query parameters decoded
/// (percent-escapes and '+'); a malformed escape leaves the parameter out.
std::string_view target_path(std::string_view target);
std::map<std::string, std::string, std::less<>> query_parameters(std::string_view target);
/// The value of cookie `name` in a Cookie header, if present (the first, when it repeats).
std::optional<std::string> cookie_value(std::string_view header, std::string_view name);
/// Every value of cookie `name` in a Cookie header, in the order sent.
std::vector<std::string> cookie_values(std::string_view header, std::string_view name);

}  // namespace nolva::broker::detail
