#pragma once

// The console's files, compiled into the binary by the build (see console/assets.cmake).

#include <cstddef>
#include <string_view>

namespace nolva::broker::detail {

struct EmbeddedAsset {
  std::string_view url_path;
  std::string_view file;  // relative to console/, for its extension
  std::string_view body;
  std::string_view gzip;  // the same body gzip-compressed; empty when it does not pay
};

extern const EmbeddedAsset kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetCount;

}  // namespace nolva::broker::detail
