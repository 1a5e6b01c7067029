#include "broker/detail/http.hpp"

#include <array>

namespace nolva::broker::detail {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Response build_response(const Request& request, Answer answer) {
  Response response{answer.status, request.version()};
  response.set(http::field::server, "nolva-broker");
  response.set(http::field::content_type, answer.content_type);
  response.set("Content-Security-Policy", kContentSecurityPolicy);
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Referrer-Policy", "no-referrer");
  response.set("X-Frame-Options", "DENY");
  response.set("Cross-Origin-Opener-Policy", "same-origin");
  response.set("Cross-Origin-Resource-Policy", "same-origin");
  response.set(http::field::cache_control, answer.cacheable ? "no-cache" : "no-store");
  for (auto& [field, value] : answer.headers) response.insert(field, value);
  response.keep_alive(request.keep_alive());
  if (request.method() == http::verb::head) {
    response.content_length(answer.body.size());
  } else {
    response.body() = std::move(answer.body);
    response.prepare_payload();
  }
  return response;
}

Answer text_answer(http::status status, std::string_view why) {
  Answer answer;
  answer.status = status;
  answer.body = std::to_string(static_cast<unsigned>(status)) + " " +
                std::string(http::obsolete_reason(status)) + ": " + std::string(why) + "\n";
  return answer;
}

std::string_view content_type_for(std::string_view file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
      {".map", "application/json"},
      {".wasm", "application/wasm"},
      {".jpg", "image/jpeg"},
  }};
  auto dot = file.rfind('.');
  if (dot != std::string_view::npos) {
    std::string_view ext = file.substr(dot);
    for (const auto& [suffix, type] : kTypes)
      if (ext == suffix) return type;
  }
  return "application/octet-stream";
}

std::string_view target_path(std::string_view target) {
  return target.substr(0, target.find('?'));
}

std::map<std::string, std::string, std::less<>> query_parameters(std::string_view target) {
  std::map<std::string, std::string, std::less<>> out;
  auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = pair.find('=');
    auto key = percent_decode(pair.substr(0, eq));
    auto value = percent_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    // The first occurrence wins; a repeated parameter cannot override a checked one.
    if (key && value && !out.count(*key)) out.emplace(std::move(*key), std::move(*value));
  }
  return out;
}

std::vector<std::string> cookie_values(std::string_view header, std::string_view name) {
  std::vector<std::string> values;
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view pair = trim(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && trim(pair.substr(0, eq)) == name)
      values.emplace_back(trim(pair.substr(eq + 1)));
  }
  return values;
}

std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
  auto values = cookie_values(header, name);
  if (values.empty()) return std::nullopt;
  return std::move(values.front());
}

}  // namespace nolva::broker::detail
