/*
 * Seals one-time-password secrets and makes, hashes and spends backup codes. At set-up the key is
 * loaded or generated, checked for length and moved into an MFAManager, whose const methods then
 * seal and open with it. Backup codes leave GenerateBackupCodes as plain text, pass through
 * NewBackupCodeCollection, which keeps just their hashes, and later reach VerifyAndUseBackupCode,
 * which marks an entry and returns the new JSON. Nothing here writes to the database, so a code
 * stays spent only once the caller has saved that JSON.
 */
#include "server/auth/mfa_manager.h"

#include <algorithm>
#include <filesystem>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/uuid.h"
#include "logging/logger.h"
#include "secretstore/secret_store.h"

namespace rezaza::server {

base::Result<std::string> NewAES256Key() {
  auto key = base::RandomBytes(kMFAKeyBytes);
  if (!key) return base::Wrap(key.error(), "failed to generate encryption key");
  return key;
}

base::Status ValidateAES256Key(std::string_view key) {
  if (key.size() != kMFAKeyBytes) {
    return base::Errorf("invalid encryption key length: expected 32 bytes, got {}", key.size());
  }
  return base::OkStatus();
}

base::Result<std::string> LoadOrGenerateEncryptionKey(std::string_view config_dir) {
  // parent_path works on the text alone: "/a/b" gives "/a", but "/a/b/" gives "/a/b". A trailing
  // slash on config_dir would therefore look for the key in another directory.
  const std::string claude_dir = std::filesystem::path(config_dir).parent_path().string();
  return secretstore::LoadOrCreate(claude_dir, secretstore::kMfaKeyName, NewAES256Key, ValidateAES256Key);
}

base::Result<std::unique_ptr<MFAManager>> NewMFAManager(std::string key) {
  if (key.size() != kMFAKeyBytes) return base::Error("encryption key must be 32 bytes for AES-256");
  return std::make_unique<MFAManager>(std::move(key));
}

base::Result<std::unique_ptr<MFAManager>> InitializeMFAManager(std::string_view config_dir) {
  auto key = LoadOrGenerateEncryptionKey(config_dir);
  if (!key) return base::Wrap(key.error(), "failed to load or generate MFA encryption key");
  auto manager = NewMFAManager(std::move(*key));
  if (!manager) return base::Wrap(manager.error(), "failed to initialize MFA manager");
  logging::Info("MFA (Multi-Factor Authentication) system initialized");
  return manager;
}

base::Result<SealedSecret> MFAManager::EncryptSecret(std::string_view plaintext) const {
  // The constructor accepts a key of any length, so a manager made without NewMFAManager is caught
  // here.
  if (key_.size() != kMFAKeyBytes) {
    return base::Wrap(base::Errorf("crypto/aes: invalid key size {}", key_.size()), "failed to create cipher");
  }
  // GCM loses its protection if a nonce repeats under one key, so each call draws a new one. It is
  // returned beside the ciphertext because DecryptSecret needs the same value again.
  auto nonce = base::RandomBytes(base::kGcmNonceSize);
  if (!nonce) return base::Wrap(nonce.error(), "failed to generate nonce");
  auto sealed = base::AesGcmSeal(key_, *nonce, plaintext);
  if (!sealed) return base::Wrap(sealed.error(), "failed to create GCM");
  // A 52-character secret becomes 52 + 16 = 68 sealed bytes, which is 92 characters of base64; the
  // 12-byte nonce becomes 16.
  return SealedSecret{.ciphertext = base::Base64Encode(*sealed), .iv = base::Base64Encode(*nonce)};
}

base::Result<std::string> MFAManager::DecryptSecret(std::string_view ciphertext, std::string_view iv) const {
  auto sealed = base::Base64Decode(ciphertext);
  if (!sealed) return base::Wrap(sealed.error(), "failed to decode ciphertext");
  auto nonce = base::Base64Decode(iv);
  if (!nonce) return base::Wrap(nonce.error(), "failed to decode IV");
  auto plain = base::AesGcmOpen(key_, *nonce, *sealed);
  if (!plain) return base::Wrap(plain.error(), "failed to decrypt");
  return plain;
}

base::Result<std::string> MFAManager::HashBackupCode(std::string_view code) const {
  auto hash = HashPassword(code, bcrypt_cost_);
  if (!hash) return base::Wrap(hash.error(), "failed to hash backup code");
  return hash;
}

base::Result<BackupCodeCollection> MFAManager::NewBackupCodeCollection(const std::vector<std::string>& codes) const {
  BackupCodeCollection collection;
  collection.codes.reserve(codes.size());
  for (const std::string& code : codes) {
    // Codes are hashed one after another, each a full bcrypt run, so the time grows with their
    // number.
    auto hash = RZ_TRY(HashBackupCode(code));
    collection.codes.push_back(BackupCodeEntry{.hash = std::move(hash)});
  }
  return collection;
}

std::int64_t BackupCodeCollection::Remaining() const {
  return std::count_if(codes.begin(), codes.end(), [](const BackupCodeEntry& e) { return !e.used; });
}

base::Result<std::string> GenerateRandomCode(std::size_t length) {
  auto bytes = RZ_TRY(base::RandomBytes(length));
  std::string code(length, '\0');
  for (std::size_t i = 0; i < length; ++i) {
    // The cast keeps the byte within 0 to 255 even where char is signed. Byte 200 gives 200 % 36 =
    // 20, the letter U.
    code[i] = kBackupCodeAlphabet[static_cast<unsigned char>(bytes[i]) % kBackupCodeAlphabet.size()];
  }
  return code;
}

base::Result<std::vector<std::string>> GenerateBackupCodes(int count) {
  std::vector<std::string> codes;
  // A negative count would turn into a huge size and make reserve throw; clamped to 0, it yields
  // an empty list, as the loop does not run either.
  codes.reserve(static_cast<std::size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) codes.push_back(RZ_TRY(GenerateRandomCode(kBackupCodeLength)));
  return codes;
}

base::Result<BackupCodeUse> VerifyAndUseBackupCode(BackupCodeCollection& collection, std::string_view code,
                                                   base::Time now) {
  BackupCodeUse out;
  for (BackupCodeEntry& entry : collection.codes) {
    // The used flag is tested first, so spent entries cost no bcrypt comparison. The code is
    // compared as given: generated codes are upper case, so the caller must upper-case typed
    // input.
    if (entry.used || !ComparePassword(entry.hash, code)) continue;
    entry.used = true;
    entry.used_at = now;
    out.used = true;
    // One call spends at most one entry, even if two entries hold the same code.
    break;
  }
  out.codes_json = RZ_TRY(SerializeBackupCodes(collection));
  return out;
}

bool ValidateBackupCodeFormat(std::string_view code) {
  if (code.size() != kBackupCodeLength) return false;
  // Lower case passes here, and so does an all-digit text such as "12345678". Six digits fail on
  // length, so no text satisfies both this check and IsSixDigitCode.
  return std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

bool IsSixDigitCode(std::string_view code) {
  return code.size() == static_cast<std::size_t>(kTOTPDigits) &&
         std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string GenerateTemporaryToken() { return base::NewUUID(); }

bool VerifyTokenNotExpired(const base::Time& expires_at, base::Time now) { return now.Before(expires_at); }

}  // namespace rezaza::server
