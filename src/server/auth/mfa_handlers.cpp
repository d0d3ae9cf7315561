// The second-factor endpoints of AuthHandler.
#include <charconv>
#include <cstdio>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_codec.h"
#include "database/repository.h"
#include "server/auth/auth_handler.h"
#include "server/auth/auth_records.h"
#include "server/auth/auth_replies.h"
#include "server/auth/login_cookie.h"

namespace rezaza::server {

namespace http = platform::http;
using internal::ReplyError;

namespace {

constexpr std::string_view kInvalidTOTPCode =
    "Invalid verification code. Please check your authenticator app and try again.";
// Page size of the audit log when the query gives none or an unreadable one.
constexpr std::int64_t kDefaultAuditLogLimit = 50;
constexpr std::int64_t kMaxAuditLogLimit = 500;

// What a "setup" token carries until set-up is verified: the new secret sealed with the MFA
// key and the hashed backup codes shown with it, as one JSON text in the token's secret
// field (which the repository seals once more at rest).
struct PendingSetup {
  SealedSecret secret;
  // Kept as text so that HandleMFASetupVerify can copy it into the stored configuration unchanged.
  std::string backup_codes;  // SerializeBackupCodes text
};

// The three key names are read back by decodePending and have to change together with it.
std::string encodePending(const PendingSetup& p) {
  return nlohmann::json{{"ciphertext", p.secret.ciphertext}, {"iv", p.secret.iv}, {"backup_codes", p.backup_codes}}
      .dump();
}

// Gives nullopt unless the text is an object holding all three keys as strings, so a caller sees
// either a complete PendingSetup or none.
std::optional<PendingSetup> decodePending(std::string_view text) {
  // With exceptions off, bad text yields a discarded value, which is not an object and fails the
  // next test.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  PendingSetup p;
  // Pairs each key with the address of its field in p, so one loop body checks and copies all
  // three.
  for (auto [key, out] : {std::pair{"ciphertext", &p.secret.ciphertext}, std::pair{"iv", &p.secret.iv},
                          std::pair{"backup_codes", &p.backup_codes}}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  return p;
}

// The whole text must be a number for it to count: "20" gives 20, while "20x", "+20", an absent
// value and one too large for 64 bits give the fallback.
std::int64_t queryInt(const http::Ctx& c, std::string_view key, std::int64_t fallback) {
  const std::string text = c.Query(key);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return (ec == std::errc() && end == text.data() + text.size() && !text.empty()) ? v : fallback;
}

// Missing, empty or undecodable codes count as zero, so the status endpoint still answers when the
// stored text cannot be read.
std::int64_t remainingCodes(const std::optional<std::string>& codes_json) {
  if (!codes_json || codes_json->empty()) return 0;
  auto collection = DeserializeBackupCodes(*codes_json);
  return collection ? collection->Remaining() : 0;
}

}  // namespace

// First half of enrolment. It leaves the account's stored MFA configuration as it is: secret and
// codes wait in a temporary token until HandleMFASetupVerify sees a valid code, so an abandoned
// set-up cannot lock the user out.
base::Status AuthHandler::HandleMFASetupStart(http::Ctx& c) {
  const User* user = internal::SignedInUser(c);
  if (user == nullptr) return ReplyError(c, 401, "Not authenticated");
  auto config = repo_->MFA.GetMFAConfig(user->Username);
  if (!config) {
    fmt::print("Error getting MFA config: {}\n", config.error().message());
    std::fflush(stdout);
    return c.Status(500).JSON(nlohmann::json{{"error", "Failed to check MFA status"},
                                             {"details", config.error().message()}});
  }
  // The outer test is for a failed read and this inner one for a missing row. A row that exists
  // but is disabled may be set up again.
  if (*config && (*config)->IsEnabled) return ReplyError(c, 400, "MFA is already enabled for this account");

  auto key = GenerateTOTPSecret(user->Username, kTOTPIssuer);
  if (!key) return ReplyError(c, 500, "Failed to generate TOTP secret");
  auto qr = GenerateQRCode(*key);
  if (!qr) return ReplyError(c, 500, "Failed to generate QR code");
  auto codes = GenerateBackupCodes(kBackupCodeCount);
  if (!codes) return ReplyError(c, 500, "Failed to generate backup codes");
  // The collection is what gets stored; the plain codes stay in `codes` and leave the server only
  // in the reply below.
  auto collection = mfa_->NewBackupCodeCollection(*codes);
  if (!collection) return ReplyError(c, 500, "Failed to process backup codes");
  auto codes_json = SerializeBackupCodes(*collection);
  if (!codes_json) return ReplyError(c, 500, "Failed to serialize backup codes");
  auto sealed = mfa_->EncryptSecret(key->secret);
  if (!sealed) return ReplyError(c, 500, "Failed to encrypt TOTP secret");

  const AuditClient client = internal::ClientOf(c);
  const base::Time now = base::Time::Now();
  // The username and the "setup" type are what HandleMFASetupVerify later compares, tying the
  // token to this account and this purpose.
  database::MFATemporaryToken token{
      .Token = GenerateTemporaryToken(),
      .Username = user->Username,
      .TokenType = "setup",
      .TOTPSecret = encodePending(PendingSetup{.secret = std::move(*sealed), .backup_codes = std::move(*codes_json)}),
      .Verified = false,
      .Attempts = 0,
      .MaxAttempts = kMFAMaxAttempts,
      .CreatedAt = now,
      .ExpiresAt = now.Add(kMFATemporaryTokenLifetime),
      .IPAddress = client.ip_address,
      .UserAgent = client.user_agent};
  // Saved before the reply is built, so the client is not handed a token that the server does not
  // know.
  if (!repo_->MFA.SaveMFATemporaryToken(token)) return ReplyError(c, 500, "Failed to save temporary token");

  auditMFA(user->Username, "setup_started", "totp", true, "", client);
  // The moves are the last uses of the image and the plain codes.
  base::json::Value body = database::TOTPSetupResponse{
      .QRCode = std::move(*qr), .Secret = key->secret, .BackupCodes = std::move(*codes), .TemporaryToken = token.Token};
  return c.JSON(body);
}

// Second half of enrolment: finds the token, recovers the secret from it, checks the code against
// that secret, and only then writes the enabled configuration.
base::Status AuthHandler::HandleMFASetupVerify(http::Ctx& c) {
  const User* user = internal::SignedInUser(c);
  if (user == nullptr) return ReplyError(c, 401, "Not authenticated");
  database::MFASetupVerifyRequest req;
  if (!DecodeBody(c.Body(), req)) return ReplyError(c, 400, "Invalid request body");
  // Checked before any lookup, so a malformed code costs no database read and leaves no audit
  // entry.
  if (!IsSixDigitCode(req.Code)) return ReplyError(c, 400, "Invalid TOTP code format (must be 6 digits)");

  const AuditClient client = internal::ClientOf(c);
  // For refusals that belong in the audit log: `reason` is recorded there and `answer` goes to the
  // client. Storage and encryption failures bypass it and answer 500.
  auto failed = [&](std::string_view reason, std::string_view answer) {
    auditMFA(user->Username, "setup_failed", "totp", false, reason, client);
    return ReplyError(c, 400, answer);
  };
  auto token = repo_->MFA.GetMFATemporaryToken(req.TemporaryToken);
  if (!token) return ReplyError(c, 500, "Failed to validate temporary token");
  // An unknown token, another account's token and a token of another type get the same answer, so
  // the reply does not reveal which it was.
  if (!*token || (*token)->Username != user->Username || (*token)->TokenType != "setup") {
    return failed("Invalid or expired temporary token", "Invalid or expired setup token");
  }
  if (!VerifyTokenNotExpired((*token)->ExpiresAt)) return failed("Temporary token expired", "Setup token has expired");

  std::optional<PendingSetup> pending = decodePending((*token)->TOTPSecret);
  // The error in the second branch gives both branches the same Result type, so an undecodable
  // token and a failed decryption meet in the one test below.
  auto secret = pending ? mfa_->DecryptSecret(pending->secret.ciphertext, pending->secret.iv)
                        : base::Result<std::string>(base::Error("no pending secret"));
  if (!secret || secret->empty()) return failed("No TOTP secret found in temporary token", "Invalid setup session");
  // An error during the check and a plain mismatch are treated alike.
  if (auto valid = VerifyTOTPCode(*secret, req.Code); !valid || !*valid) return failed("Invalid TOTP code", kInvalidTOTPCode);

  // The decoded value is dropped; this only proves that the text can be read before MFA is
  // switched on with it.
  if (!DeserializeBackupCodes(pending->backup_codes)) return ReplyError(c, 500, "Failed to process backup codes");
  auto stored = repo_->MFA.GetMFAConfig(user->Username);
  if (!stored) return ReplyError(c, 500, "Failed to retrieve MFA config");
  const base::Time now = base::Time::Now();
  // An existing row is the starting point, so fields not assigned below, such as its creation
  // time, are kept; a user without a row gets a new one.
  database::MFAConfig config =
      stored->value_or(database::MFAConfig{.Username = user->Username, .CreatedAt = now});
  // The secret is sealed again for the configuration. Ciphertext and IV belong together, so both
  // must be taken from this one result.
  auto sealed = mfa_->EncryptSecret(*secret);
  if (!sealed) return ReplyError(c, 500, "Failed to encrypt TOTP secret");
  config.IsEnabled = true;
  config.TOTPSecret = std::move(sealed->ciphertext);
  config.TOTPSecretIV = std::move(sealed->iv);
  config.BackupCodes = pending->backup_codes;
  config.MFAEnabledAt = now;
  config.UpdatedAt = now;
  // The enabled flag, secret and codes go out in one save; if it fails, the client gets a 500 and
  // no completion is recorded.
  if (!repo_->MFA.SaveMFAConfig(config)) return ReplyError(c, 500, "Failed to save MFA configuration");

  auditMFA(user->Username, "setup_completed", "totp", true, "", client);
  return c.JSON(nlohmann::json{{"message", "MFA setup completed successfully"}, {"status", "enabled"}});
}

// A missing row and a disabled one both give the default MFAStatus; details are filled in only
// while MFA is enabled.
base::Status AuthHandler::HandleMFAStatus(http::Ctx& c) {
  const User* user = internal::SignedInUser(c);
  if (user == nullptr) return ReplyError(c, 401, "Not authenticated");
  auto config = repo_->MFA.GetMFAConfig(user->Username);
  if (!config) return ReplyError(c, 500, "Failed to retrieve MFA status");
  database::MFAStatus status;
  if (*config && (*config)->IsEnabled) {
    const database::MFAConfig& cfg = **config;
    status = database::MFAStatus{.Enabled = true,
                                 .Method = "totp",
                                 .LastVerifiedAt = cfg.LastVerifiedAt,
                                 .LastVerificationMethod = cfg.LastVerificationMethod.value_or(""),
                                 .BackupCodesCount = remainingCodes(cfg.BackupCodes)};
  }
  base::json::Value body = status;
  return c.JSON(body);
}

base::Status AuthHandler::HandleMFADisable(http::Ctx& c) {
  const User* user = internal::SignedInUser(c);
  if (user == nullptr) return ReplyError(c, 401, "Not authenticated");
  MFAPasswordRequest req;
  if (!DecodeBody(c.Body(), req)) return ReplyError(c, 400, "Invalid request body");
  const AuditClient client = internal::ClientOf(c);
  // The password is asked for again, so holding a signed-in session is not enough to remove the
  // second factor. A wrong one is audited before the 401.
  if (!store_.VerifyPassword(user->Username, req.Password)) {
    auditMFA(user->Username, "disable_failed", "totp", false, "Invalid password", client);
    return ReplyError(c, 401, "Invalid password");
  }
  if (!repo_->MFA.DisableMFAForUser(user->Username)) return ReplyError(c, 500, "Failed to disable MFA");
  auditMFA(user->Username, "mfa_disabled", "totp", true, "", client);
  return c.JSON(nlohmann::json{{"message", "MFA disabled successfully"}, {"status", "disabled"}});
}

// Replaces the whole set: unused old codes stop being stored along with the used ones. Like
// HandleMFADisable it wants the password first, before the configuration is read.
base::Status AuthHandler::HandleMFABackupCodesRegenerate(http::Ctx& c) {
  const User* user = internal::SignedInUser(c);
  if (user == nullptr) return ReplyError(c, 401, "Not authenticated");
  MFAPasswordRequest req;
  if (!DecodeBody(c.Body(), req)) return ReplyError(c, 400, "Invalid request body");
  if (!store_.VerifyPassword(user->Username, req.Password)) return ReplyError(c, 401, "Invalid password");
  auto config = repo_->MFA.GetMFAConfig(user->Username);
  if (!config) return ReplyError(c, 500, "Failed to retrieve MFA config");
  if (!*config || !(*config)->IsEnabled) return ReplyError(c, 400, "MFA is not enabled for this account");

  auto codes = GenerateBackupCodes(kBackupCodeCount);
  if (!codes) return ReplyError(c, 500, "Failed to generate backup codes");
  auto collection = mfa_->NewBackupCodeCollection(*codes);
  if (!collection) return ReplyError(c, 500, "Failed to process backup codes");
  auto codes_json = SerializeBackupCodes(*collection);
  if (!codes_json) return ReplyError(c, 500, "Failed to serialize backup codes");
  // Works on a copy of the stored row so that the secret, its IV and the enabled flag are saved
  // back as they were.
  database::MFAConfig updated = **config;
  updated.BackupCodes = std::move(*codes_json);
  updated.UpdatedAt = base::Time::Now();
  // The new codes are returned only after this succeeds; on failure the client gets an error and
  // no codes.
  if (!repo_->MFA.SaveMFAConfig(updated)) return ReplyError(c, 500, "Failed to save new backup codes");

  auditMFA(user->Username, "backup_codes_regenerated", "totp", true, "", internal::ClientOf(c));
  return c.JSON(nlohmann::json{{"message", "Backup codes regenerated successfully"}, {"backup_codes", *codes}});
}

// Reads the signed-in user's own entries; the name comes from the session and not from the query,
// so one user cannot ask for another's.
base::Status AuthHandler::HandleMFAAuditLog(http::Ctx& c) {
  const User* user = internal::SignedInUser(c);
  if (user == nullptr) return ReplyError(c, 401, "Not authenticated");
  // An absent or unreadable limit gives 50, and limit=1000 is cut to 500.
  const std::int64_t limit = std::min(queryInt(c, "limit", kDefaultAuditLogLimit), kMaxAuditLogLimit);
  const std::int64_t offset = queryInt(c, "offset", 0);
  auto logs = repo_->MFA.GetMFAAuditLog(user->Username, limit, offset);
  if (!logs) return ReplyError(c, 500, "Failed to retrieve audit log");
  // Keys in the order of an encoded map.
  base::json::Value body = base::json::Value::object();
  // The number of entries on this page, not the total in the log.
  body["count"] = logs->size();
  // An empty page is written as null, unlike the empty array of HandleListUsers, and clients have
  // to accept it.
  if (logs->empty()) {
    body["logs"] = nullptr;
  } else {
    body["logs"] = *logs;
  }
  return c.JSON(body);
}

}  // namespace rezaza::server
