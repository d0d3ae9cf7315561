// The second-factor step of a waiting sign-in.
#include <cctype>
#include <cstdio>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "database/repository.h"
#include "server/auth/auth_handler.h"
#include "server/auth/auth_records.h"
#include "server/auth/auth_replies.h"
#include "server/auth/login_cookie.h"

namespace rezaza::server {

namespace http = platform::http;
using internal::ReplyError;

namespace {

constexpr std::string_view kInvalidCode = "Invalid verification code. Please check your authenticator app and try again.";

// Brings a typed backup code to the form in which the codes were generated and hashed. The cast to
// unsigned char is needed because toupper is undefined for negative values other than EOF.
std::string upperCase(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

}  // namespace

// Trades a temporary login token and a second-factor code for a session cookie. The token's type
// and expiry are checked before the attempt is counted, so those refusals cost no attempt; once it
// is counted, a malformed code uses one up just as a wrong code does.
base::Status AuthHandler::HandleMFAVerify(http::Ctx& c) {
  MFAVerifyRequest req;
  if (!DecodeBody(c.Body(), req)) return ReplyError(c, 400, "Invalid request body");
  auto read = repo_->MFA.GetMFATemporaryToken(req.TemporaryToken);
  if (!read) return ReplyError(c, 500, "Failed to validate temporary token");
  // The outer result tells of a failed read, the inner one of an unknown token. A token of another
  // type gets the same reply as an unknown one.
  if (!*read || (*read)->TokenType != "login") return ReplyError(c, 400, "Invalid temporary token");
  database::MFATemporaryToken token = std::move(**read);

  const AuditClient client = internal::ClientOf(c);
  auto audit = [&](std::string_view action, std::string_view method, bool success, std::string_view reason) {
    auditMFA(token.Username, action, method, success, reason, client);
  };
  // A changed address does not stop the sign-in; it is recorded with success true because the
  // request goes on.
  if (client.ip_address != token.IPAddress) {
    audit("verification_ip_mismatch", "totp", true,
          fmt::format("IP changed: login from {}, verify from {} (allowed, logged for audit)", token.IPAddress,
                      client.ip_address));
  }
  if (!VerifyTokenNotExpired(token.ExpiresAt)) return ReplyError(c, 400, "Login token has expired");

  // The attempt is counted in the database before anything else is looked at, by one
  // conditional statement: verifications that run at once each take their own attempt,
  // and none gets past the fifth.
  auto counted = repo_->MFA.CountMFATemporaryTokenAttempt(token.Token);
  if (!counted) return ReplyError(c, 500, "Failed to validate temporary token");
  if (!*counted) {
    audit("verification_failed", "totp", false, "Rate limited - too many attempts");
    return ReplyError(c, 429, "Too many verification attempts. Please try again later.");
  }
  // Takes over the new count, so that the token handed to UpdateMFATemporaryToken below does not
  // carry the one read before.
  token.Attempts = **counted;

  auto stored = repo_->MFA.GetMFAConfig(token.Username);
  if (!stored) return ReplyError(c, 500, "Failed to retrieve MFA config");
  if (!*stored || !(*stored)->IsEnabled) return ReplyError(c, 400, "MFA is not enabled for this account");
  database::MFAConfig config = std::move(**stored);
  // One moment serves both the backup entry's used_at and LastVerifiedAt, so the two agree.
  const base::Time now = base::Time::Now();

  std::optional<std::int64_t> backup_codes_remaining;
  // The shape of the code picks the method: "123456" goes to the authenticator check, "12345678"
  // to the backup codes. VerifyTOTPCode would ignore surrounding spaces, but " 123456" does not
  // get that far, since it has seven characters and fits neither shape.
  if (IsSixDigitCode(req.Code)) {
    if (!config.TOTPSecret || config.TOTPSecret->empty() || !config.TOTPSecretIV) {
      audit("verification_failed", "totp", false, "No TOTP secret stored in MFA config");
      return ReplyError(c, 500, "MFA configuration error");
    }
    auto secret = mfa_->DecryptSecret(*config.TOTPSecret, *config.TOTPSecretIV);
    if (!secret) {
      audit("verification_failed", "totp", false, "Failed to decrypt TOTP secret");
      return ReplyError(c, 500, "MFA configuration error");
    }
    // A failed check, such as a stored secret that is not base32, gets the same reply as a wrong
    // code.
    if (auto valid = VerifyTOTPCode(*secret, req.Code); !valid || !*valid) {
      audit("verification_failed", "totp", false, "Invalid TOTP code");
      return ReplyError(c, 400, kInvalidCode);
    }
    token.Verified = true;
    (void)repo_->MFA.UpdateMFATemporaryToken(token);
    (void)repo_->MFA.DeleteMFATemporaryToken(token.Token);
    audit("verification_success", "totp", true, "");
    // This save changes just the two last-verification fields and its result is not looked at. In
    // the backup branch the save also spends a code, so there it has to succeed.
    config.LastVerifiedAt = now;
    config.LastVerificationMethod = "totp";
    (void)repo_->MFA.SaveMFAConfig(config);
  } else if (ValidateBackupCodeFormat(req.Code)) {
    if (!config.BackupCodes || config.BackupCodes->empty()) {
      audit("verification_failed", "backup_code", false, "No backup codes available");
      return ReplyError(c, 400, "No backup codes available");
    }
    auto collection = DeserializeBackupCodes(*config.BackupCodes);
    if (!collection) return ReplyError(c, 500, "Failed to process backup codes");
    // Marks the entry inside collection itself as well as returning the JSON; the count of
    // remaining codes below relies on that.
    auto use = VerifyAndUseBackupCode(*collection, upperCase(req.Code), now);
    if (!use) return ReplyError(c, 500, "Failed to process backup codes");
    if (!use->used) {
      audit("verification_failed", "backup_code", false, "Invalid or already used backup code");
      return ReplyError(c, 400, "Invalid or already used backup code");
    }
    config.BackupCodes = use->codes_json;
    config.LastVerifiedAt = now;
    config.LastVerificationMethod = "backup_code";
    // A used code must not stay usable: without this write the sign-in does not go on.
    if (!repo_->MFA.SaveMFAConfig(config)) return ReplyError(c, 500, "Failed to save MFA configuration");
    // Reached only after the spent code has been saved. A failed save returns earlier with the
    // token still in place, so the user can try again while attempts remain.
    token.Verified = true;
    (void)repo_->MFA.UpdateMFATemporaryToken(token);
    (void)repo_->MFA.DeleteMFATemporaryToken(token.Token);
    audit("verification_success", "backup_code", true, "");
    // Counted after the marking, so the code just used is left out: the first use out of ten
    // reports 9.
    backup_codes_remaining = collection->Remaining();
  } else {
    audit("verification_failed", "totp", false, "Invalid code format");
    return ReplyError(c, 400, "Invalid verification code format");
  }

  // A backup code used above is already spent at this point, and a failure here does not bring it
  // back.
  auto session = store_.GenerateSessionTokenForUser(token.Username);
  if (!session) {
    fmt::print("Error generating session token: {}\n", session.error().message());
    // Standard output is usually buffered when it goes to a pipe or file; the flush makes the line
    // appear at once.
    std::fflush(stdout);
    return ReplyError(c, 500, "Failed to create session");
  }
  SetLoginCookie(c, *session, tls_enabled_);
  // Tests whether the count is present, not its value, so a user who has just spent the last code
  // is still told 0.
  if (backup_codes_remaining) {
    return c.JSON(nlohmann::json{{"message", "MFA verification successful with backup code"},
                                 {"status", "verified"},
                                 {"backup_codes_remaining", *backup_codes_remaining}});
  }
  return c.JSON(nlohmann::json{{"message", "MFA verification successful"}, {"status", "verified"}});
}

}  // namespace rezaza::server
