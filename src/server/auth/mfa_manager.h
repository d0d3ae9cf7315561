// The second factor of an account: time-based one-time passwords (RFC 6238: HMAC-SHA-1, six
// digits, 30-second steps, one step of slack either way) from an authenticator app, the QR
// image that carries the key to the app, the sealing of the stored secrets under the MFA key,
// the ten single-use backup codes (bcrypt-hashed, compared without regard to case), and the
// small helpers of the temporary tokens that link a waiting sign-in or an enrolment to its
// account.
//
// The MFA key is 32 random bytes, the secret "mfa-encryption-key" of the secret store, made
// once and never changed: every stored one-time-password secret depends on it.
//
// Threads: an MFAManager is immutable once made (the bcrypt seam is set before sharing) and
// safe from any thread; so are the free functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time_value.h"
#include "server/auth/password_hash.h"

namespace rezaza::server {

inline constexpr std::size_t kMFAKeyBytes = 32;
inline constexpr std::string_view kTOTPIssuer = "Rezaza";
inline constexpr std::size_t kTOTPSecretBytes = 32;
inline constexpr int kTOTPDigits = 6;
inline constexpr std::chrono::seconds kTOTPStep{30};
inline constexpr int kBackupCodeCount = 10;
inline constexpr std::size_t kBackupCodeLength = 8;
inline constexpr std::string_view kBackupCodeAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
inline constexpr int kQRImagePixels = 200;
// Every temporary token lives this long and allows this many verification attempts.
inline constexpr std::chrono::seconds kMFATemporaryTokenLifetime{300};
inline constexpr std::int64_t kMFAMaxAttempts = 5;

// A new one-time-password key.
struct TOTPKey {
  std::string secret;  // the 32 random bytes in base32 without padding (52 characters)
  std::string url;     // the key URI: otpauth://totp/<issuer>:<account>?algorithm=SHA1&...
};

// One bcrypt-hashed backup code.
struct BackupCodeEntry {
  static constexpr std::string_view kJsonTypeName = "server.BackupCodeEntry";
  std::string hash;                  // "hash": bcrypt at cost 12
  bool used = false;                 // "used"
  std::optional<base::Time> used_at;  // "used_at", left out when absent
};

// The stored set of an account's backup codes: JSON {"codes": [entries]}.
struct BackupCodeCollection {
  static constexpr std::string_view kJsonTypeName = "server.BackupCodeCollection";
  std::vector<BackupCodeEntry> codes;  // "codes"

  // The entries not yet used.
  std::int64_t Remaining() const;
};

// A secret sealed with AES-256-GCM: both parts in standard base64 with padding.
struct SealedSecret {
  std::string ciphertext;  // ciphertext and its 16-byte tag
  std::string iv;          // the 12-byte nonce
};

class MFAManager {
 public:
  // `key` must be exactly kMFAKeyBytes long (NewMFAManager checks it).
  explicit MFAManager(std::string key) : key_(std::move(key)) {}
  MFAManager(const MFAManager&) = delete;
  MFAManager& operator=(const MFAManager&) = delete;

  // AES-256-GCM with a fresh nonce, no associated data. Errors: "failed to create cipher: %w",
  // "failed to generate nonce: %w".
  base::Result<SealedSecret> EncryptSecret(std::string_view plaintext) const;
  // Errors: "failed to decode ciphertext: %w", "failed to decode IV: %w", "failed to
  // decrypt: %w" (a wrong key, nonce or damaged text).
  base::Result<std::string> DecryptSecret(std::string_view ciphertext, std::string_view iv) const;

  // A bcrypt hash of the code at the manager's cost (12). Error: "failed to hash backup
  // code: %w".
  base::Result<std::string> HashBackupCode(std::string_view code) const;
  // Every code hashed, none used; the first hashing failure fails the whole collection.
  base::Result<BackupCodeCollection> NewBackupCodeCollection(const std::vector<std::string>& codes) const;

  // Test seam: the bcrypt cost of new backup-code hashes.
  void SetBcryptCostForTesting(int cost) { bcrypt_cost_ = cost; }

 private:
  const std::string key_;
  int bcrypt_cost_ = kBcryptCost;
};

// A manager over `key`. Error: "encryption key must be 32 bytes for AES-256".
base::Result<std::unique_ptr<MFAManager>> NewMFAManager(std::string key);

// The MFA key from the secret store of the directory that holds `config_dir` (the agent
// configuration directory), made with NewAES256Key when missing; a stored key is checked with
// ValidateAES256Key.
base::Result<std::string> LoadOrGenerateEncryptionKey(std::string_view config_dir);
// Server set-up's step: LoadOrGenerateEncryptionKey ("failed to load or generate MFA
// encryption key: %w"), NewMFAManager ("failed to initialize MFA manager: %w"), then INFO
// "MFA (Multi-Factor Authentication) system initialized".
base::Result<std::unique_ptr<MFAManager>> InitializeMFAManager(std::string_view config_dir);
// 32 random bytes. Error: "failed to generate encryption key: %w".
base::Result<std::string> NewAES256Key();
// Error: "invalid encryption key length: expected 32 bytes, got %d".
base::Status ValidateAES256Key(std::string_view key);

// A key for `account_name` with `issuer`. Error: "failed to generate TOTP secret: %w".
base::Result<TOTPKey> GenerateTOTPSecret(std::string_view account_name, std::string_view issuer);
// The key URI as a QR code (error correction Q, the smallest version that holds it) drawn on
// a 200 x 200 PNG: "data:image/png;base64," and the image. Errors: "failed to generate QR
// code: %w", "failed to encode QR code: %w".
base::Result<std::string> GenerateQRCode(const TOTPKey& key);
// The code of the 30-second step that holds `at`, for a base32 secret. Error: "failed to
// validate TOTP code: %w" (a secret that is not base32).
base::Result<std::string> TOTPCodeAt(std::string_view secret, base::Time at);
// True when `code` (surrounding white space ignored) is the code of the step of `now`, the
// next or the previous one, compared in constant time. Error: as TOTPCodeAt.
base::Result<bool> VerifyTOTPCode(std::string_view secret, std::string_view code,
                                  base::Time now = base::Time::Now());

// `length` characters of kBackupCodeAlphabet, each chosen by one random byte modulo 36.
// Fails when the random source does.
base::Result<std::string> GenerateRandomCode(std::size_t length);
// `count` codes of kBackupCodeLength characters.
base::Result<std::vector<std::string>> GenerateBackupCodes(int count);
// Errors: "failed to marshal backup codes: %w", "failed to unmarshal backup codes: %w".
base::Result<std::string> SerializeBackupCodes(const BackupCodeCollection& collection);
base::Result<BackupCodeCollection> DeserializeBackupCodes(std::string_view text);
struct BackupCodeUse {
  bool used = false;         // a code not used before matched and is now marked used
  std::string codes_json;    // the collection afterwards (unchanged without a match)
};
// Marks the first unused entry whose hash matches `code` as used at `now`.
base::Result<BackupCodeUse> VerifyAndUseBackupCode(BackupCodeCollection& collection, std::string_view code,
                                                   base::Time now = base::Time::Now());
// True when `code`, upper-cased, is exactly 8 ASCII capital letters and digits.
bool ValidateBackupCodeFormat(std::string_view code);
// True when `code` is exactly six ASCII digits.
bool IsSixDigitCode(std::string_view code);

// A new version-4 UUID in its 36-character text form.
std::string GenerateTemporaryToken();
// True while `now` is before `expires_at`.
bool VerifyTokenNotExpired(const base::Time& expires_at, base::Time now = base::Time::Now());

}  // namespace rezaza::server
