#include "broker/detail/assets.hpp"

#include <algorithm>
#include <cctype>

#include "broker/detail/secrets.hpp"

namespace nolva::broker::detail {
namespace {

bool takes_gzip(std::string_view accept_encoding) {
  std::string lowered(accept_encoding);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered.find("gzip") != std::string::npos;
}

}  // namespace

Assets::Assets(std::span<const EmbeddedAsset> embedded) {
  by_path_.reserve(embedded.size());
  for (const EmbeddedAsset& asset : embedded) {
    by_path_.emplace(asset.url_path, Served{&asset, std::string(content_type_for(asset.file)),
                                            "\"" + sha256_hex(asset.body).substr(0, 32) + "\""});
  }
}

std::optional<Response> Assets::answer(std::string_view path, const Request& request) const {
  auto it = by_path_.find(path);
  if (it == by_path_.end()) return std::nullopt;
  const Served& served = it->second;
  Answer answer;
  answer.cacheable = true;
  answer.content_type = served.content_type;
  auto if_none = request.find(http::field::if_none_match);
  if (if_none != request.end() && if_none->value() == served.etag) {
    answer.status = http::status::not_modified;
    answer.headers.emplace_back(http::field::etag, served.etag);
    Response response = build_response(request, std::move(answer));
    response.body().clear();
    response.content_length(0);
    return response;
  }
  answer.headers.emplace_back(http::field::etag, served.etag);
  answer.headers.emplace_back(http::field::vary, "Accept-Encoding");
  auto accept = request.find(http::field::accept_encoding);
  if (!served.asset->gzip.empty() && accept != request.end() && takes_gzip(accept->value())) {
    answer.body.assign(served.asset->gzip);
    answer.headers.emplace_back(http::field::content_encoding, "gzip");
  } else {
    answer.body.assign(served.asset->body);
  }
  return build_response(request, std::move(answer));
}

}  // namespace nolva::broker::detail
