// The table that the build generates from the assets/ folder; read it through assets.h.
#pragma once

#include <cstddef>

namespace rezaza::assets::internal {

struct AssetEntry {
  const char* path;  // relative to assets/, '/' separated
  const char* begin;
  const char* end;
};

extern const AssetEntry kAssetEntries[];  // sorted by path
extern const std::size_t kAssetCount;

}  // namespace rezaza::assets::internal
