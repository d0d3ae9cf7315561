// Sealing of connector credentials (API keys of connectors, tokens of vorn connections)
// under the process-wide 32-byte connector key kept by the secret store.
//
// A sealed value is "enc:" followed by standard Base64 of a 12-byte random nonce, the
// AES-256-GCM ciphertext of the text and the 16-byte tag; no associated data. The empty
// text is stored as the empty text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "secretstore/secret_store.h"

namespace rezaza::connectors {

inline constexpr std::string_view kEncryptedPrefix = "enc:";
inline constexpr std::size_t kConnectorKeySize = 32;

// Kind of the error for an "enc:" value that does not open (wrong key or damaged data).
inline constexpr std::string_view kUndecryptableKind = "UndecryptableCredential";
// Kind of the error of every operation of a `ConnectorKey` that could not be loaded.
inline constexpr std::string_view kKeyUnavailableKind = "ConnectorKeyUnavailable";

// The connector key of `claude_dir` (secret "connector-encryption-key", the file
// `connector_encryption.key` in file mode): 32 bytes, generated from the secure random
// source when there is none. A stored key of another length fails with "invalid connector
// encryption key length: expected 32 bytes, got N"; errors of the secret store are
// returned unchanged. When the key is missing and `sealed_data` reports credentials sealed
// under it, no key is generated: loading fails with a "refusing to generate a new key" error.
base::Result<std::string> LoadOrGenerateConnectorKey(std::string_view claude_dir,
                                                     const secretstore::SealedDataCheck& sealed_data = {});

// Seals `plaintext` under `key` with a fresh nonce; the empty text gives the empty text.
// Fails only on a bad key ("failed to create cipher: ...") or an exhausted random source
// ("failed to generate nonce: ...").
base::Result<std::string> Encrypt(std::string_view plaintext, std::string_view key);

// True when `text` is, or plainly was meant to be, a sealed value: it starts with "enc:", or
// with a damaged form of that prefix ("enc" in any case after optional blanks, with or
// without the colon), or has a colon among its first five bytes followed by Base64 of at
// least a nonce and a tag. Readers of stored credentials open such a value with Decrypt
// and never use it as it stands.
bool LooksSealed(std::string_view text);

// Opens a sealed value. The empty text gives the empty text. The "enc:" prefix is optional:
// a text without it that is not Base64 or does not open is returned unchanged (values
// stored before sealing existed). A text with the prefix that does not open, and one that
// LooksSealed with a damaged prefix, fail with an error of kind `kUndecryptableKind`, so
// they are never taken for a plain credential. Decoded data shorter than a nonce fails with
// "ciphertext too short", with or without the prefix.
base::Result<std::string> Decrypt(std::string_view text, std::string_view key);

// The connector key of this run, or why it could not be loaded. A key that failed to load
// leaves every connector credential unavailable for the run: `Encrypt` and `Decrypt` fail
// (kind `kKeyUnavailableKind`), so nothing is saved under a stand-in key and values sealed
// with the real key are never overwritten. Read-only after construction; safe from any
// thread.
class ConnectorKey {
 public:
  // Loads (or makes) the key of `claude_dir`; a failure gives an unavailable key.
  static ConnectorKey Load(std::string_view claude_dir, const secretstore::SealedDataCheck& sealed_data = {});
  static ConnectorKey Unavailable(base::Error why);
  explicit ConnectorKey(std::string key) : key_(std::move(key)) {}

  bool available() const { return !error_.has_value(); }
  // Why the key is unavailable; null when it is available.
  const base::Error* error() const { return error_ ? &*error_ : nullptr; }
  // The raw key; empty when unavailable.
  const std::string& bytes() const { return key_; }

  base::Result<std::string> Encrypt(std::string_view plaintext) const;
  base::Result<std::string> Decrypt(std::string_view text) const;

 private:
  ConnectorKey() = default;
  base::Error UnavailableError() const;

  std::string key_;
  std::optional<base::Error> error_;
};

}  // namespace rezaza::connectors
