// The keychain layer: a store of named secrets kept by the operating system, and the probe
// that tells whether this build's access to it is bound to the signed program. Builds for
// a platform without a keychain supply neither; the secret store then keeps files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace rezaza::platform::keychain {

// The service under which every item of the program is kept.
inline constexpr std::string_view kService = "Rezaza";

// The kind of the error `Get` returns for a missing item (text "secret not found").
inline constexpr std::string_view kSecretNotFoundKind = "SecretNotFound";

// The "secret not found" error.
base::Error SecretNotFound();
// True when `err` itself (not a cause) is the "secret not found" error.
bool IsSecretNotFound(const base::Error& err);

// A keychain of generic-password items of the service `kService`, addressed by account.
// Values are raw bytes. Implementations are safe from any thread.
class Backend {
 public:
  virtual ~Backend() = default;
  // Removes the item; a missing item is success.
  virtual base::Status Delete(std::string_view account) = 0;
  // The item's bytes; `SecretNotFound()` when there is none.
  virtual base::Result<std::string> Get(std::string_view account) = 0;
  // The backend's name, "keychain".
  virtual std::string Name() const = 0;
  // Creates or replaces the item. An empty value fails before the keychain is touched.
  virtual base::Status Set(std::string_view account, std::string_view value) = 0;
};

// The answer of a protection probe: whether keychain access is bound to the signed
// program, and why (shown in the log).
struct Protection {
  bool protects = false;
  std::string explanation;
};
using Probe = std::function<Protection()>;

// What the running executable's code signature says.
struct SigningInfo {
  std::string team;         // The developer team; empty when ad-hoc signed or unsigned.
  std::uint32_t flags = 0;  // Code-signing flags.
  bool injectable = false;  // An entitlement allows code injection or debugging.
};

// The hardened-runtime bit of `SigningInfo::flags`.
inline constexpr std::uint32_t kHardenedRuntimeFlag = 0x10000;

// Reads the running executable's signature (the native part of the probe).
class SigningReader {
 public:
  virtual ~SigningReader() = default;
  // The signature; an error when it cannot be read.
  virtual base::Result<SigningInfo> Read() = 0;
};

// The signing probe: protected only for a team signature with the hardened runtime and
// without an injection or debugging entitlement.
Protection SigningProtects(SigningReader& reader);

// What this platform offers: a backend and a probe, each possibly empty.
struct PlatformKeychain {
  std::shared_ptr<Backend> backend;
  Probe probe;
};

// The platform's keychain. This build has none: both members are empty.
PlatformKeychain NewPlatformKeychain();

}  // namespace rezaza::platform::keychain
