#pragma once

// The console's files, compiled into the binary by the build (see console/assets.cmake), and
// how they are served: each file's content type and ETag are worked out once, when the broker
// starts, and a request only picks the stored answer (304 on a matching If-None-Match, the
// gzip body when the client takes it and it pays).

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "broker/detail/http.hpp"

namespace nolva::broker::detail {

struct EmbeddedAsset {
  std::string_view url_path;
  std::string_view file;  // relative to console/, for its extension
  std::string_view body;
  std::string_view gzip;  // the same body gzip-compressed; empty when it does not pay
};

extern const EmbeddedAsset kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetCount;

class Assets {
 public:
  explicit Assets(std::span<const EmbeddedAsset> embedded);

  /// The answer to a GET or HEAD of `path`; nothing when no file is served there.
  std::optional<Response> answer(std::string_view path, const Request& request) const;

 private:
  struct Served {
    const EmbeddedAsset* asset;
    std::string content_type;
    std::string etag;  // quoted
  };
  std::unordered_map<std::string_view, Served> by_path_;
};

}  // namespace nolva::broker::detail
