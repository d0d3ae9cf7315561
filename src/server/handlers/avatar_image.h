// The image kinds an avatar file may hold (PNG, JPEG, WebP): the type read from the first
// bytes, used to serve a file, to answer generated images and to pick a file extension, and
// the check that bytes really are such an image before they are stored.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.h"

namespace rezaza::server::handlers {

// An avatar image stays within these bounds.
inline constexpr std::size_t kMaxAvatarImageBytes = std::size_t{10} << 20;
inline constexpr unsigned kMaxAvatarImageSide = 4096;  // pixels, width and height each

struct AvatarImageType {
  std::string_view mime;       // "image/png", "image/jpeg", "image/webp"
  std::string_view extension;  // ".png", ".jpg", ".webp"
};

// JPEG for at least 3 bytes starting FF D8; WebP for more than 4 bytes starting "RIFF";
// PNG for anything else (also fewer than 3 bytes).
AvatarImageType SniffAvatarImage(std::string_view data);

// Succeeds when `data` is an image of its sniffed type whose header decodes, of at most
// kMaxAvatarImageBytes and kMaxAvatarImageSide by kMaxAvatarImageSide. Fails with "image
// too large", "not a PNG, JPEG or WebP image" or "image dimensions WxH exceed 4096x4096".
// Safe from any thread.
base::Status CheckAvatarImage(std::string_view data);

}  // namespace rezaza::server::handlers
