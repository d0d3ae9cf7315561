/*
 * Seals credentials with AES-GCM and opens them again, under a key that the secret store loads or
 * creates. The free functions take the key as an argument; ConnectorKey holds one key, or the
 * error that prevented loading it, and checks which before it calls them. In Decrypt the prefix
 * decides what a failed opening means: an error for a prefixed value, the unchanged text for one
 * that looks plain.
 */
#include "connectors/crypto.h"

#include <utility>

#include "base/base64.h"
#include "base/crypto.h"
#include "secretstore/secret_store.h"

namespace rezaza::connectors {
namespace {

// GCM over AES takes 16, 24 or 32 key bytes; the length picks AES-128, -192 or -256.
base::Status CheckCipherKey(std::string_view key) {
  // Broader than the loader, which accepts 32 bytes only: the free functions can be called with
  // any AES key.
  if (key.size() == 16 || key.size() == 24 || key.size() == 32) return base::OkStatus();
  return base::Wrap(base::Errorf("crypto/aes: invalid key size {}", key.size()), "failed to create cipher");
}

base::Error Undecryptable(const base::Error& cause) {
  base::Error err = base::Error::OfKind(kUndecryptableKind, "failed to decrypt: " + cause.message());
  return err.WithCause(cause);
}

// Folds ASCII letters by hand, so the result does not depend on the locale.
bool StartsWithEncAnyCase(std::string_view s) {
  if (s.size() < 3) return false;
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
  return lower(s[0]) == 'e' && lower(s[1]) == 'n' && lower(s[2]) == 'c';
}

}  // namespace

bool LooksSealed(std::string_view text) {
  if (text.starts_with(kEncryptedPrefix)) return true;
  std::string_view rest = text;
  // Blanks are skipped for the "enc" test only; the colon test below looks at the text as given.
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\n' ||
                           rest.front() == '\r')) {
    rest.remove_prefix(1);
  }
  if (StartsWithEncAnyCase(rest)) return true;
  const std::size_t colon = text.find(':');
  // The intact prefix has its colon at index 3, so the limit leaves room for one stray character:
  // "xenc:" has it at index 4.
  if (colon == std::string_view::npos || colon >= 5) return false;
  auto body = base::Base64Decode(text.substr(colon + 1));
  // At least 12 + 16 = 28 decoded bytes, so a short plain text with an early colon, such as
  // "ab:cd", is not taken for a sealed value.
  return body.ok() && body->size() >= base::kGcmNonceSize + base::kGcmTagSize;
}

base::Result<std::string> LoadOrGenerateConnectorKey(std::string_view claude_dir,
                                                     const secretstore::SealedDataCheck& sealed_data) {
  auto generate = []() -> base::Result<std::string> {
    auto key = base::RandomBytes(kConnectorKeySize);
    if (!key.ok()) return base::Wrap(key.error(), "failed to generate connector encryption key");
    return key;
  };
  auto validate = [](std::string_view key) -> base::Status {
    if (key.size() != kConnectorKeySize) {
      // The 32 in the message is fixed text; it must change together with kConnectorKeySize.
      return base::Errorf("invalid connector encryption key length: expected 32 bytes, got {}", key.size());
    }
    return base::OkStatus();
  };
  return secretstore::LoadOrCreate(claude_dir, secretstore::kConnectorKeyName, generate, validate, sealed_data);
}

base::Result<std::string> Encrypt(std::string_view plaintext, std::string_view key) {
  // Comes before the key check, so the empty text succeeds under any key.
  if (plaintext.empty()) return std::string();
  if (auto valid = CheckCipherKey(key); !valid.ok()) return valid.error();
  // A nonce must not repeat under the same key, or GCM loses its protection; hence a new one for
  // each call.
  auto nonce = base::RandomBytes(base::kGcmNonceSize);
  if (!nonce.ok()) return base::Wrap(nonce.error(), "failed to generate nonce");
  auto sealed = base::AesGcmSeal(key, *nonce, plaintext);
  if (!sealed.ok()) return base::Wrap(sealed.error(), "failed to create GCM");
  // The nonce goes in front, where Decrypt splits it off. A one-byte text gives 12 + 1 + 16 = 29
  // bytes, 40 Base64 characters and 44 with the prefix.
  return std::string(kEncryptedPrefix) + base::Base64Encode(*nonce + *sealed);
}

base::Result<std::string> Decrypt(std::string_view text, std::string_view key) {
  if (text.empty()) return std::string();
  // Only values we sealed carry the prefix; one that does not open must not be handed on
  // as if it were the credential itself (it would reach an agent's environment as a key).
  const bool sealed = text.starts_with(kEncryptedPrefix);
  std::string_view body = text;
  // A text that is just the prefix keeps it, so the decoder is given the colon, which is not a
  // Base64 character.
  if (sealed && text.size() > kEncryptedPrefix.size()) body.remove_prefix(kEncryptedPrefix.size());

  auto data = base::Base64Decode(body);
  if (!sealed) {
    // A bare body we sealed opens under the key, even when its Base64 happens to begin like
    // a damaged prefix ("Enc…"); only what does not open is judged by its looks.
    if (data.ok() && data->size() >= base::kGcmNonceSize && CheckCipherKey(key).ok()) {
      std::string_view bytes = *data;
      auto opened =
          base::AesGcmOpen(key, bytes.substr(0, base::kGcmNonceSize), bytes.substr(base::kGcmNonceSize));
      if (opened.ok()) return opened;
    }
    if (LooksSealed(text)) return Undecryptable(base::Error("malformed sealed value prefix"));
  }
  if (!data.ok()) {
    if (sealed) return Undecryptable(data.error());
    // Plain text that is not Base64 comes back before the key is checked.
    return std::string(text);
  }
  if (auto valid = CheckCipherKey(key); !valid.ok()) return valid.error();
  // This error has no kUndecryptableKind. It also meets short plain texts that happen to be
  // Base64: "abcd" decodes to 3 bytes.
  if (data->size() < base::kGcmNonceSize) return base::Error("ciphertext too short");
  std::string_view bytes = *data;
  auto opened =
      base::AesGcmOpen(key, bytes.substr(0, base::kGcmNonceSize), bytes.substr(base::kGcmNonceSize));
  if (!opened.ok()) {
    // Without the prefix, the same attempt has already failed above, so the text counts as plain.
    if (sealed) return Undecryptable(opened.error());
    return std::string(text);
  }
  return opened;
}

// Never fails itself: a loading error is kept in the object and surfaces at each later Encrypt or
// Decrypt.
ConnectorKey ConnectorKey::Load(std::string_view claude_dir, const secretstore::SealedDataCheck& sealed_data) {
  auto key = LoadOrGenerateConnectorKey(claude_dir, sealed_data);
  if (!key.ok()) return Unavailable(key.error());
  return ConnectorKey(std::move(*key));
}

ConnectorKey ConnectorKey::Unavailable(base::Error why) {
  ConnectorKey key;
  key.error_ = std::move(why);
  return key;
}

// Dereferences error_, so call it only when available() is false.
base::Error ConnectorKey::UnavailableError() const {
  return base::Error::OfKind(kKeyUnavailableKind,
                             "connector credentials are unavailable in this run: the connector key "
                             "could not be loaded: " +
                                 error_->message())
      .WithCause(*error_);
}

base::Result<std::string> ConnectorKey::Encrypt(std::string_view plaintext) const {
  // Checked first, so even the empty text fails without a key.
  if (!available()) return UnavailableError();
  return connectors::Encrypt(plaintext, key_);
}

base::Result<std::string> ConnectorKey::Decrypt(std::string_view text) const {
  if (!available()) return UnavailableError();
  return connectors::Decrypt(text, key_);
}

}  // namespace rezaza::connectors
