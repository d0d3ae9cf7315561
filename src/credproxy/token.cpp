#include "credproxy/token.h"

#include <cstdio>
#include <cstdlib>

#include "base/crypto.h"

namespace rezaza::credproxy {
namespace {

// Fixed for minting and checking alike; 25 bytes ending in ":".
constexpr std::string_view kMacLabel = "rezaza-provider-proxy-v1:";
static_assert(kMacLabel.size() == 25);
static_assert(kTokenPrefix.size() == 12 && kTokenPrefix.back() == '.');
constexpr std::size_t kCapabilityKeyBytes = 32;

// Made under the initialiser of a function-local static (one thread makes it, the others
// wait) and never destroyed, so tokens checked by other globals' destructors stay right.
const std::string& capabilityKey() {
  static const std::string* const key = [] {
    auto bytes = base::RandomBytes(kCapabilityKeyBytes);
    if (!bytes.ok()) {
      std::fprintf(stderr, "credproxy: cannot generate capability key: %s\n", bytes.error().message().c_str());
      std::fflush(stderr);
      std::_Exit(1);
    }
    return new std::string(std::move(*bytes));
  }();
  return *key;
}

}  // namespace

std::string_view KindName(Kind kind) { return kind == Kind::kOpenAI ? "openai" : "anthropic"; }

std::string Mac(std::string_view session_id, Kind kind) {
  std::string data(kMacLabel);
  data += KindName(kind);
  data += ':';
  data += session_id;
  return base::HmacSha256Hex(capabilityKey(), data);
}

std::string MintToken(std::string_view session_id, Kind kind) {
  std::string token(kTokenPrefix);
  token += session_id;
  token += '.';
  token += Mac(session_id, kind);
  return token;
}

VerifiedToken VerifyToken(std::string_view token, Kind kind) {
  if (token.size() < kTokenPrefix.size() || !token.starts_with(kTokenPrefix)) return {};
  const std::string_view rest = token.substr(kTokenPrefix.size());
  const auto dot = rest.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view id = rest.substr(0, dot);
  const std::string_view mac = rest.substr(dot + 1);
  if (id.empty() || mac.empty()) return {};
  if (!base::ConstantTimeEqual(mac, Mac(id, kind))) return {};
  return {.session_id = std::string(id), .ok = true};
}

}  // namespace rezaza::credproxy
