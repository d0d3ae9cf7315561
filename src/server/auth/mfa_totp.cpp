// One-time passwords over liboath and the QR image over libqrencode and libpng.
#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <liboath/oath.h>
#include <png.h>
#include <qrencode.h>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/try.h"
#include "base/error.h"
#include "platform/http/url.h"
#include "server/auth/mfa_manager.h"

namespace rezaza::server {

namespace {

// The quiet zone around the symbol, in modules, as the QR standard asks.
constexpr int kQuietZoneModules = 4;
// Room for the PNG written into memory, reserved up front so that libpng's write callback
// never allocates (an allocation failure must not unwind through C frames). A 200 x 200
// grey image of a QR code compresses to a few kilobytes.
constexpr std::size_t kPNGReserveBytes = 256 * 1024;

void initOath() {
  static std::once_flag once;
  std::call_once(once, [] { (void)oath_init(); });
}

base::Error oathError(int rc) { return base::Error(oath_strerror(rc)); }

// The secret's bytes from its base32 text.
base::Result<std::string> decodeSecret(std::string_view secret) {
  initOath();
  char* out = nullptr;
  std::size_t n = 0;
  int rc = oath_base32_decode(secret.data(), secret.size(), &out, &n);
  if (rc != OATH_OK) return oathError(rc);
  std::string bytes(out, n);
  std::memset(out, 0, n);
  std::free(out);
  return bytes;
}

// Characters a URL path keeps as they are (unreserved and the sub-delimiters a path allows).
bool pathKeeps(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~$&+,/:;=@").find(c) != std::string_view::npos;
}

std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : path) {
    if (pathKeeps(c)) {
      out += c;
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

void pngWrite(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
void pngFlush(png_structp) {}
[[noreturn]] void pngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void pngWarning(png_structp, png_const_charp) {}

// Writes `size` rows of `size` 8-bit grey pixels as a PNG to `out`. Returns false when
// libpng fails. No object with a destructor lives in this frame, so the long jump of
// libpng's error path skips nothing.
bool encodeGreyPNG(const unsigned char* pixels, int size, std::string* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, pngWrite, pngFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(size), static_cast<png_uint_32>(size), 8, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < size; ++y) png_write_row(png, const_cast<png_bytep>(pixels + static_cast<std::size_t>(y) * size));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// The symbol with its quiet zone on a square of `size` pixels: whole pixels per module,
// centred, when the symbol fits; otherwise each pixel takes the module under its position.
std::vector<unsigned char> drawSymbol(const QRcode& qr, int size) {
  const int modules = qr.width + 2 * kQuietZoneModules;
  const int scale = size / modules;
  const int offset = scale > 0 ? (size - modules * scale) / 2 : 0;
  std::vector<unsigned char> pixels(static_cast<std::size_t>(size) * size, 0xFF);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      int mx, my;
      if (scale > 0) {
        if (x < offset || y < offset) continue;
        mx = (x - offset) / scale - kQuietZoneModules;
        my = (y - offset) / scale - kQuietZoneModules;
      } else {
        mx = x * modules / size - kQuietZoneModules;
        my = y * modules / size - kQuietZoneModules;
      }
      if (mx < 0 || my < 0 || mx >= qr.width || my >= qr.width) continue;
      if (qr.data[static_cast<std::size_t>(my) * qr.width + mx] & 1) pixels[static_cast<std::size_t>(y) * size + x] = 0;
    }
  }
  return pixels;
}

}  // namespace

base::Result<TOTPKey> GenerateTOTPSecret(std::string_view account_name, std::string_view issuer) {
  auto raw = base::RandomBytes(kTOTPSecretBytes);
  if (!raw) return base::Wrap(raw.error(), "failed to generate TOTP secret");
  initOath();
  char* out = nullptr;
  std::size_t n = 0;
  if (int rc = oath_base32_encode(raw->data(), raw->size(), &out, &n); rc != OATH_OK) {
    return base::Wrap(oathError(rc), "failed to generate TOTP secret");
  }
  std::string secret(out, n);
  std::free(out);
  while (!secret.empty() && secret.back() == '=') secret.pop_back();

  platform::http::QueryValues query;
  query.Add("algorithm", "SHA1");
  query.Add("digits", std::to_string(kTOTPDigits));
  query.Add("issuer", std::string(issuer));
  query.Add("period", std::to_string(kTOTPStep.count()));
  query.Add("secret", secret);
  std::string label = std::string(issuer) + ":" + std::string(account_name);
  return TOTPKey{.secret = std::move(secret), .url = "otpauth://totp/" + escapePath(label) + "?" + query.Encode()};
}

base::Result<std::string> GenerateQRCode(const TOTPKey& key) {
  errno = 0;
  QRcode* qr = QRcode_encodeString(key.url.c_str(), 0, QR_ECLEVEL_Q, QR_MODE_8, 1);
  if (qr == nullptr) {
    return base::Wrap(base::Error(errno != 0 ? std::strerror(errno) : "encoding failed"), "failed to generate QR code");
  }
  std::vector<unsigned char> pixels = drawSymbol(*qr, kQRImagePixels);
  QRcode_free(qr);

  std::string png;
  png.reserve(kPNGReserveBytes);
  if (!encodeGreyPNG(pixels.data(), kQRImagePixels, &png) || png.size() > kPNGReserveBytes) {
    return base::Wrap(base::Error("png: encoding failed"), "failed to encode QR code");
  }
  return "data:image/png;base64," + base::Base64Encode(png);
}

base::Result<std::string> TOTPCodeAt(std::string_view secret, base::Time at) {
  auto bytes = decodeSecret(secret);
  if (!bytes) return base::Wrap(bytes.error(), "failed to validate TOTP code");
  char code[kTOTPDigits + 1] = {};
  int rc = oath_totp_generate(bytes->data(), bytes->size(), static_cast<time_t>(at.Unix()),
                              static_cast<unsigned>(kTOTPStep.count()), 0, kTOTPDigits, code);
  if (rc != OATH_OK) return base::Wrap(oathError(rc), "failed to validate TOTP code");
  return std::string(code, kTOTPDigits);
}

base::Result<bool> VerifyTOTPCode(std::string_view secret, std::string_view code, base::Time now) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const std::size_t first = code.find_first_not_of(kSpace);
  code = first == std::string_view::npos ? std::string_view() : code.substr(first, code.find_last_not_of(kSpace) - first + 1);
  // The current step first, then the next and the previous one.
  for (std::chrono::seconds shift : {std::chrono::seconds(0), kTOTPStep, -kTOTPStep}) {
    std::string want = RZ_TRY(TOTPCodeAt(secret, now.Add(shift)));
    if (base::ConstantTimeEqual(want, code)) return true;
  }
  return false;
}

}  // namespace rezaza::server
