/*
 * Decides whether a signature binds keychain access to the program, and makes and recognises the
 * error for a missing secret. The platform keychain it hands out is empty.
 */
#include "platform/keychain/keychain.h"

namespace rezaza::platform::keychain {

base::Error SecretNotFound() { return base::Error::OfKind(kSecretNotFoundKind, "secret not found"); }

bool IsSecretNotFound(const base::Error& err) { return err.kind() == kSecretNotFoundKind; }

// The first failed check supplies the explanation, so the order matters: the team must be known
// before the later texts can name it.
Protection SigningProtects(SigningReader& reader) {
  auto info = reader.Read();
  if (!info.ok()) return {false, "could not read this binary's code signature"};
  if (info->team.empty()) {
    return {false,
            "binary is ad-hoc signed or unsigned (keychain access would be tied to this exact "
            "build and re-prompt after every update)"};
  }
  const std::string signed_by = "binary is signed by team " + info->team;
  // A bit test, since other flags may be set too: 0x10002 passes, 0x2 does not.
  if ((info->flags & kHardenedRuntimeFlag) == 0) {
    return {false, signed_by + " but without the hardened runtime (code injection into it is possible)"};
  }
  if (info->injectable) {
    return {false, signed_by + " but has an entitlement that allows code injection or debugging"};
  }
  return {true, signed_by + " with the hardened runtime"};
}

// Only macOS has a keychain bound to code signatures; this build targets no such platform.
PlatformKeychain NewPlatformKeychain() { return {}; }

}  // namespace rezaza::platform::keychain
