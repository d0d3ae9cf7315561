/*
 * Puts digests, HMAC-SHA256, AES-GCM and random bytes on top of OpenSSL, with std::string as the
 * buffer type. There are two ways to fail: the digest and HMAC functions end the process through
 * DigestFailed, while the cipher and random functions return an Error. Seal and Open both go
 * through GcmCipher for their size checks before they create a context. Hasher is the one object
 * that holds state between calls; its order is Update any number of times, then FinalHex once.
 */
#include "base/crypto.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "base/hex.h"
#include "base/try.h"

namespace rezaza::base {
namespace {

const unsigned char* SslIn(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

unsigned char* SslOut(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Short input, oversized input and a tag mismatch share this one text, so a caller cannot tell
// from it which check refused the message.
Error GcmAuthFailed() { return Error("cipher: message authentication failed"); }

// The digests cannot report a failure to their callers, and a made-up digest would be worse
// than none (every token hash and every MAC alike), so a failure ends the process.
[[noreturn]] void DigestFailed(const char* what) {
  // This text stays in place when OpenSSL's error queue is empty; otherwise the oldest queued
  // error replaces it.
  char reason[256] = "no error recorded";
  if (unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, reason, sizeof reason);
  std::fprintf(stderr, "crypto: %s: %s\n", what, reason);
  std::fflush(stderr);
  std::abort();
}

// Checks the key size before the nonce size, so when both are wrong the key error is the one
// reported.
Result<const EVP_CIPHER*> GcmCipher(std::string_view key, std::string_view nonce) {
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16: cipher = EVP_aes_128_gcm(); break;
    case 24: cipher = EVP_aes_192_gcm(); break;
    case 32: cipher = EVP_aes_256_gcm(); break;
    default: return Errorf("crypto/aes: invalid key size {}", key.size());
  }
  if (nonce.size() != kGcmNonceSize) {
    return Error("crypto/cipher: incorrect nonce length given to GCM");
  }
  return cipher;
}

// Lets unique_ptr free the context on each return path of Seal and Open, including the failed
// ones.
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// OpenSSL takes lengths as int; anything this large is refused rather than truncated.
bool FitsInt(std::string_view s) { return s.size() <= static_cast<size_t>(INT32_MAX) - 64; }

}  // namespace

std::string Sha256(std::string_view data) {
  std::string out(kSha256Size, '\0');
  if (SHA256(SslIn(data), data.size(), SslOut(out)) == nullptr) DigestFailed("SHA-256 failed");
  return out;
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

// The context is stored as void*, which keeps OpenSSL types out of the header. A failed allocation
// or init aborts, so a constructed Hasher has an initialised context and the other methods need no
// null check.
Hasher::Hasher(Algorithm algorithm) : ctx_(EVP_MD_CTX_new()) {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  const EVP_MD* md = algorithm == Algorithm::kSha256 ? EVP_sha256() : EVP_sha1();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, md, nullptr) != 1) DigestFailed("digest init failed");
}

Hasher::~Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Hasher::Update(std::string_view data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) {
    DigestFailed("digest update failed");
  }
}

// The buffer has room for the largest digest and is then cut to the length OpenSSL reports: 32
// bytes for SHA-256 (64 hex digits) or 20 for SHA-1 (40 digits).
std::string Hasher::FinalHex() {
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), SslOut(out), &len) != 1) DigestFailed("digest final failed");
  out.resize(len);
  return HexEncode(out);
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  std::string out(kSha256Size, '\0');
  unsigned int len = 0;
  // An empty key still needs a valid pointer.
  static const unsigned char kEmpty = 0;
  if (HMAC(EVP_sha256(), key.empty() ? &kEmpty : SslIn(key), static_cast<int>(key.size()),
           SslIn(data), data.size(), SslOut(out), &len) == nullptr ||
      len != kSha256Size) {
    DigestFailed("HMAC-SHA256 failed");
  }
  return out;
}

std::string HmacSha256Hex(std::string_view key, std::string_view data) {
  return HexEncode(HmacSha256(key, data));
}

Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view aad) {
  const EVP_CIPHER* cipher = RZ_TRY(GcmCipher(key, nonce));
  if (!FitsInt(plaintext) || !FitsInt(aad)) return Error("crypto/cipher: message too large for GCM");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // One buffer holds ciphertext and tag: GCM ciphertext is as long as the plaintext, so 100 bytes
  // in gives 116 out, with the tag at offset 100.
  std::string out(plaintext.size() + kGcmTagSize, '\0');
  int len = 0;
  // The chain stops at the first step that fails. Its order matters: associated data goes in
  // before the plaintext, with a null output because it is authenticated but not encrypted, and
  // the tag can be read only after the final call. The second update overwrites `len`, so the
  // associated data's length does not shift the output position.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, SslIn(key), SslIn(nonce)) == 1 &&
            (aad.empty() || EVP_EncryptUpdate(ctx.get(), nullptr, &len, SslIn(aad),
                                              static_cast<int>(aad.size())) == 1) &&
            EVP_EncryptUpdate(ctx.get(), SslOut(out), &len, SslIn(plaintext),
                              static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), SslOut(out) + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize,
                                SslOut(out) + plaintext.size()) == 1;
  if (!ok) return Error("crypto/cipher: GCM seal failed");
  return out;
}

Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed, std::string_view aad) {
  const EVP_CIPHER* cipher = RZ_TRY(GcmCipher(key, nonce));
  // The lower bound must be tested before the subtraction below, which would wrap around for input
  // under 16 bytes. Exactly 16 bytes is accepted as a tag with an empty body.
  if (sealed.size() < kGcmTagSize || !FitsInt(sealed) || !FitsInt(aad)) return GcmAuthFailed();
  std::string_view body = sealed.substr(0, sealed.size() - kGcmTagSize);
  // A mutable copy, because EVP_CIPHER_CTX_ctrl takes a non-const pointer.
  std::string tag(sealed.substr(body.size()));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out(body.size(), '\0');
  int len = 0;
  // Mirrors the chain in AesGcmSeal, except that the expected tag is set before the final call,
  // since that call does the comparison. Until it succeeds, `out` holds unauthenticated plaintext.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, SslIn(key), SslIn(nonce)) == 1 &&
            (aad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &len, SslIn(aad),
                                              static_cast<int>(aad.size())) == 1) &&
            EVP_DecryptUpdate(ctx.get(), SslOut(out), &len, SslIn(body),
                              static_cast<int>(body.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), SslOut(out) + len, &len) == 1;
  if (!ok) {
    // Never hand out plaintext that failed authentication.
    OPENSSL_cleanse(out.data(), out.size());
    // The error queue belongs to the thread and outlives this call; an entry left here could later
    // be printed by DigestFailed as the reason for an unrelated failure.
    ERR_clear_error();
    return GcmAuthFailed();
  }
  return out;
}

Result<std::string> RandomBytes(size_t n) {
  static constexpr size_t kChunk = size_t{1} << 30;  // RAND_bytes takes an int length
  std::string out(n, '\0');
  // For 2.5 GiB this makes three calls, of 1, 1 and 0.5 GiB. With n = 0 the loop is skipped and
  // the result is an empty string.
  for (size_t done = 0; done < n; done += kChunk) {
    size_t len = std::min(kChunk, n - done);
    if (RAND_bytes(SslOut(out) + done, static_cast<int>(len)) != 1) {
      ERR_clear_error();
      return Error("crypto/rand: failed to read random bytes from the system source");
    }
  }
  return out;
}

Result<std::string> RandomHex(size_t n) {
  std::string bytes = RZ_TRY(RandomBytes(n));
  return HexEncode(bytes);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Returns before the comparison because an empty view may carry a null data pointer.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace rezaza::base
