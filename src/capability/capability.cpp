#include "capability/capability.h"

#include <cstdio>
#include <cstdlib>

#include "base/crypto.h"

namespace rezaza::capability {
namespace {

// Names this token family and its version; minting and verifying must agree on it.
constexpr std::string_view kCapabilityLabel = "rezaza-capability-v1:";
static_assert(kCapabilityLabel.size() == 21);

constexpr std::size_t kKeySize = 32;

// Made once under the once-only initialiser of a function-local static; a partial or zero
// key must never sign anything, so a failing random source ends the process. Never
// destroyed, so that tokens made by other globals' destructors at exit stay right.
const std::string& hmacKey() {
  static const std::string* const key = [] {
    auto bytes = base::RandomBytes(kKeySize);
    if (!bytes.ok()) {
      std::fprintf(stderr, "capability: cannot generate key: %s\n", bytes.error().message().c_str());
      std::fflush(stderr);
      std::_Exit(1);
    }
    return new std::string(std::move(*bytes));
  }();
  return *key;
}

}  // namespace

std::string Token(std::string_view scope, std::string_view subject) {
  std::string message;
  message.reserve(kCapabilityLabel.size() + scope.size() + 1 + subject.size());
  message.append(kCapabilityLabel).append(scope).append(":").append(subject);
  return base::HmacSha256Hex(hmacKey(), message);
}

bool Verify(std::string_view scope, std::string_view subject, std::string_view token) {
  if (scope.empty() || subject.empty() || token.empty()) return false;
  const std::string want = Token(scope, subject);
  if (want.size() != token.size()) return false;
  return base::ConstantTimeEqual(want, token);
}

}  // namespace rezaza::capability
