#include "server/handlers/avatar_image.h"

#include <csetjmp>
#include <cstdio>
#include <optional>

#include <fmt/format.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include "base/error.h"

namespace rezaza::server::handlers {
namespace {

struct Dimensions {
  unsigned width = 0;
  unsigned height = 0;
};

std::optional<Dimensions> pngDimensions(std::string_view data) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // The simplified reader checks the signature and the IHDR chunk (its CRC included) and
  // reports failure by its result, so no longjmp crosses C++ frames.
  if (png_image_begin_read_from_memory(&image, data.data(), data.size()) == 0) {
    png_image_free(&image);
    return std::nullopt;
  }
  Dimensions out{image.width, image.height};
  png_image_free(&image);
  return out;
}

struct JpegErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

void jpegErrorExit(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegErrorManager*>(info->err)->jump, 1);
}

void jpegQuiet(j_common_ptr, int) {}

// Plain C state only between setjmp and longjmp: no destructor is skipped by the jump.
bool jpegDimensions(const unsigned char* data, unsigned long size, Dimensions* out) {
  jpeg_decompress_struct info{};
  JpegErrorManager err{};
  info.err = jpeg_std_error(&err.base);
  err.base.error_exit = jpegErrorExit;
  err.base.emit_message = jpegQuiet;
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data, size);
  const int rc = jpeg_read_header(&info, TRUE);
  const bool ok = rc == JPEG_HEADER_OK;
  if (ok) *out = {info.image_width, info.image_height};
  jpeg_destroy_decompress(&info);
  return ok;
}

}  // namespace

AvatarImageType SniffAvatarImage(std::string_view data) {
  if (data.size() >= 3 && static_cast<unsigned char>(data[0]) == 0xFF && static_cast<unsigned char>(data[1]) == 0xD8) {
    return {"image/jpeg", ".jpg"};
  }
  if (data.size() > 4 && data.starts_with("RIFF")) return {"image/webp", ".webp"};
  return {"image/png", ".png"};
}

base::Status CheckAvatarImage(std::string_view data) {
  if (data.size() > kMaxAvatarImageBytes) return base::Error("image too large");
  const AvatarImageType type = SniffAvatarImage(data);
  std::optional<Dimensions> dims;
  if (type.extension == ".jpg") {
    Dimensions d;
    if (jpegDimensions(reinterpret_cast<const unsigned char*>(data.data()), data.size(), &d)) dims = d;
  } else if (type.extension == ".webp") {
    int w = 0, h = 0;
    if (WebPGetInfo(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), &w, &h) != 0) {
      dims = Dimensions{static_cast<unsigned>(w), static_cast<unsigned>(h)};
    }
  } else {
    dims = pngDimensions(data);
  }
  if (!dims || dims->width == 0 || dims->height == 0) return base::Error("not a PNG, JPEG or WebP image");
  if (dims->width > kMaxAvatarImageSide || dims->height > kMaxAvatarImageSide) {
    return base::Error(fmt::format("image dimensions {}x{} exceed {}x{}", dims->width, dims->height,
                                   kMaxAvatarImageSide, kMaxAvatarImageSide));
  }
  return base::OkStatus();
}

}  // namespace rezaza::server::handlers
