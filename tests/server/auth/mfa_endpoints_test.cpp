// The second-factor endpoints over loopback HTTP, behind the user-session middleware.
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "auth_fixture.h"
#include "database/mfa_records.h"
#include "server/auth/mfa_manager.h"

namespace rezaza::server {
namespace {

using testing_auth::AuthServerTest;
using testing_auth::Call;
using testing_auth::Reply;
using json = nlohmann::json;

constexpr std::string_view kPassword = "ann-password";

class MFAServerTest : public AuthServerTest {
 protected:
  void SetUp() override {
    AuthServerTest::SetUp();
    mfa_ = std::make_unique<MFAManager>(std::string(32, 'm'));
    mfa_->SetBcryptCostForTesting(testing_auth::kFastBcryptCost);
  }

  struct Enrolled {
    std::string cookie;  // a full session from before MFA was on
    std::string secret;
    std::vector<std::string> codes;
  };
  // Makes the account and turns its second factor on through the endpoints.
  Enrolled Enroll(const std::string& user) {
    Enrolled e;
    EXPECT_TRUE(store_->CreateUser(user, kPassword, false).ok());
    e.cookie = SignIn(user, std::string(kPassword));
    Reply setup = Do({.method = "POST", .path = "/api/auth/mfa/setup", .cookie = e.cookie});
    EXPECT_EQ(setup.status, 200) << setup.body;
    e.secret = setup.json.value("secret", "");
    e.codes = setup.json.value("backup_codes", std::vector<std::string>{});
    Reply done = Do({.method = "POST", .path = "/api/auth/mfa/setup/verify", .cookie = e.cookie,
                     .body = json{{"code", Code(e.secret)}, {"temporary_token", setup.json["temporary_token"]}}.dump()});
    EXPECT_EQ(done.status, 200) << done.body;
    return e;
  }
  // Password sign-in of an account with MFA: its temporary token.
  std::string StartLogin(const std::string& user) {
    Reply r = Login(user, std::string(kPassword));
    EXPECT_EQ(r.json["mfa_required"], true) << r.body;
    return r.json.value("temporary_token", "");
  }
  Reply Verify(const std::string& token, const std::string& code,
               std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Do({.method = "POST", .path = "/api/auth/mfa/verify",
               .body = json{{"temporary_token", token}, {"code", code}}.dump(), .headers = std::move(headers)});
  }
  static std::string Code(const std::string& secret) { return *TOTPCodeAt(secret, base::Time::Now()); }
  // A six-digit code that no accepted step gives.
  static std::string WrongCode(const std::string& secret) {
    std::set<std::string> valid;
    for (int s : {-2, -1, 0, 1, 2}) valid.insert(*TOTPCodeAt(secret, base::Time::Now().Add(kTOTPStep * s)));
    for (std::string c : {"000000", "111111", "222222", "333333", "444444", "555555", "666666"}) {
      if (!valid.contains(c)) return c;
    }
    return "777777";
  }
  std::int64_t AuditRows(const std::string& user, const std::string& action, const std::string& reason = "") {
    return Count("SELECT COUNT(*) FROM mfa_audit_log WHERE username = '" + user + "' AND action = '" + action + "'" +
                 (reason.empty() ? "" : " AND reason = '" + reason + "'"));
  }
  std::int64_t Attempts(const std::string& token) {
    auto t = repo_->MFA.GetMFATemporaryToken(token);
    return t.ok() && *t ? (*t)->Attempts : -1;
  }
};

TEST_F(MFAServerTest, SetUpShowsTheCodesThatThenWorkAndSignInNeedsTheSecondFactor) {
  Start();
  RZ_ASSERT_OK(store_->CreateUser("ann", kPassword, false));
  const std::string cookie = SignIn("ann", std::string(kPassword));
  EXPECT_EQ(Do({.path = "/api/auth/mfa/status", .cookie = cookie}).json,
            (json{{"enabled", false}, {"backup_codes_count", 0}}));
  EXPECT_EQ(Do({.method = "POST", .path = "/api/auth/mfa/setup"}).json, (json{{"error", "Authentication required"}}));

  Reply setup = Do({.method = "POST", .path = "/api/auth/mfa/setup", .cookie = cookie});
  ASSERT_EQ(setup.status, 200) << setup.body;
  EXPECT_TRUE(setup.json["qr_code"].get<std::string>().starts_with("data:image/png;base64,"));
  const std::string secret = setup.json["secret"];
  const std::string token = setup.json["temporary_token"];
  EXPECT_EQ(token.size(), 36u);
  const auto codes = setup.json["backup_codes"].get<std::vector<std::string>>();
  ASSERT_EQ(codes.size(), 10u);
  EXPECT_EQ(AuditRows("ann", "setup_started"), 1);
  EXPECT_EQ(Do({.path = "/api/auth/mfa/status", .cookie = cookie}).json["enabled"], false) << "not before verification";

  struct Case {
    std::string code;
    std::string token;
    int status;
    json answer;
  };
  for (const Case& k : {
           Case{"12345", token, 400, {{"error", "Invalid TOTP code format (must be 6 digits)"}}},
           Case{Code(secret), "no-such-token", 400, {{"error", "Invalid or expired setup token"}}},
           Case{WrongCode(secret), token, 400,
                {{"error", "Invalid verification code. Please check your authenticator app and try again."}}},
       }) {
    Reply r = Do({.method = "POST", .path = "/api/auth/mfa/setup/verify", .cookie = cookie,
                  .body = json{{"code", k.code}, {"temporary_token", k.token}}.dump()});
    EXPECT_EQ(r.status, k.status) << k.code;
    EXPECT_EQ(r.json, k.answer) << k.code;
  }
  EXPECT_EQ(AuditRows("ann", "setup_failed", "Invalid TOTP code"), 1);
  Reply done = Do({.method = "POST", .path = "/api/auth/mfa/setup/verify", .cookie = cookie,
                   .body = json{{"code", Code(secret)}, {"temporary_token", token}}.dump()});
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json, (json{{"message", "MFA setup completed successfully"}, {"status", "enabled"}}));
  EXPECT_EQ(AuditRows("ann", "setup_completed"), 1);
  Reply status = Do({.path = "/api/auth/mfa/status", .cookie = cookie});
  EXPECT_EQ(status.json, (json{{"enabled", true}, {"method", "totp"}, {"backup_codes_count", 10}}));
  EXPECT_EQ(Do({.method = "POST", .path = "/api/auth/mfa/setup", .cookie = cookie}).json,
            (json{{"error", "MFA is already enabled for this account"}}));

  // The pending secret was never stored in the clear.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM mfa_temporary_tokens WHERE totp_secret LIKE '%" + secret + "%'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_mfa_config WHERE totp_secret LIKE '%" + secret + "%'"), 0);

  const std::string login = StartLogin("ann");
  Reply verified = Verify(login, Code(secret));
  ASSERT_EQ(verified.status, 200) << verified.body;
  EXPECT_EQ(verified.json, (json{{"message", "MFA verification successful"}, {"status", "verified"}}));
  const std::string full = verified.SetCookie(kLoginCookieName).value_or("");
  EXPECT_EQ(Do({.path = "/anything", .cookie = full}).json, (json{{"kind", "user"}, {"username", "ann"}}));
  EXPECT_EQ(Attempts(login), -1) << "the token is gone";
  EXPECT_EQ(Verify(login, Code(secret)).json, (json{{"error", "Invalid temporary token"}}));
  status = Do({.path = "/api/auth/mfa/status", .cookie = full});
  EXPECT_EQ(status.json["last_verification_method"], "totp");
  EXPECT_TRUE(status.json.contains("last_verified_at"));
  EXPECT_EQ(AuditRows("ann", "verification_success"), 1);
}

TEST_F(MFAServerTest, SixthVerificationIsRefusedAndMalformedCodesUseAttempts) {
  Start();
  Enrolled ann = Enroll("ann");
  const std::string token = StartLogin("ann");
  struct Case {
    std::string code;
    std::string error;
  };
  const std::string format = "Invalid verification code format";
  const std::string wrong = "Invalid verification code. Please check your authenticator app and try again.";
  const std::vector<Case> cases = {{"12345", format}, {"1234567", format}, {"123 45", format},
                                   {WrongCode(ann.secret), wrong}, {"ZZZZZZZZ", "Invalid or already used backup code"}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Reply r = Verify(token, cases[i].code);
    EXPECT_EQ(r.status, 400) << cases[i].code;
    EXPECT_EQ(r.json["error"], cases[i].error) << cases[i].code;
    EXPECT_EQ(Attempts(token), static_cast<std::int64_t>(i + 1)) << cases[i].code;
  }
  // Even the right code is refused now.
  Reply sixth = Verify(token, Code(ann.secret));
  EXPECT_EQ(sixth.status, 429);
  EXPECT_EQ(sixth.json, (json{{"error", "Too many verification attempts. Please try again later."}}));
  EXPECT_EQ(AuditRows("ann", "verification_failed", "Rate limited - too many attempts"), 1);
  EXPECT_FALSE(sixth.SetCookie(kLoginCookieName).has_value());
}

TEST_F(MFAServerTest, VerificationsAtOnceTogetherGetFiveAttempts) {
  Start();
  Enrolled ann = Enroll("ann");
  const std::string token = StartLogin("ann");
  constexpr int kRequests = 9;
  const std::string wrong = WrongCode(ann.secret);
  std::vector<int> statuses(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) threads.emplace_back([&, i] { statuses[i] = Verify(token, wrong).status; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 400), 5);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), kRequests - 5);
  EXPECT_EQ(Attempts(token), 5);
}

TEST_F(MFAServerTest, BackupCodeInAnyCaseWorksOnceAndRenewalReplacesTheSet) {
  Start();
  Enrolled ann = Enroll("ann");
  std::string lower = ann.codes[0];
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));

  Reply first = Verify(StartLogin("ann"), lower);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json, (json{{"message", "MFA verification successful with backup code"},
                              {"status", "verified"},
                              {"backup_codes_remaining", 9}}));
  EXPECT_TRUE(first.SetCookie(kLoginCookieName).has_value());
  Reply again = Verify(StartLogin("ann"), ann.codes[0]);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json, (json{{"error", "Invalid or already used backup code"}}));
  EXPECT_EQ(AuditRows("ann", "verification_failed", "Invalid or already used backup code"), 1);

  EXPECT_EQ(Do({.method = "POST", .path = "/api/auth/mfa/backup-codes/regenerate", .cookie = ann.cookie,
                .body = R"({"password":"wrong-password"})"})
                .json,
            (json{{"error", "Invalid password"}}));
  Reply renewed = Do({.method = "POST", .path = "/api/auth/mfa/backup-codes/regenerate", .cookie = ann.cookie,
                      .body = json{{"password", kPassword}}.dump()});
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_EQ(renewed.json["message"], "Backup codes regenerated successfully");
  const auto fresh = renewed.json["backup_codes"].get<std::vector<std::string>>();
  ASSERT_EQ(fresh.size(), 10u);
  EXPECT_EQ(Do({.path = "/api/auth/mfa/status", .cookie = ann.cookie}).json["backup_codes_count"], 10);
  EXPECT_EQ(Verify(StartLogin("ann"), ann.codes[1]).json, (json{{"error", "Invalid or already used backup code"}}));
  EXPECT_EQ(Verify(StartLogin("ann"), fresh[1]).status, 200);
}

TEST_F(MFAServerTest, TokensServeOnlyTheirOwnStep) {
  Start();
  Enrolled ann = Enroll("ann");
  RZ_ASSERT_OK(repo_->MFA.DisableMFAForUser("ann"));
  Reply setup = Do({.method = "POST", .path = "/api/auth/mfa/setup", .cookie = ann.cookie});
  ASSERT_EQ(setup.status, 200) << setup.body;
  EXPECT_EQ(Verify(setup.json["temporary_token"], Code(setup.json["secret"])).json,
            (json{{"error", "Invalid temporary token"}}));
  Enroll("bob");
  const std::string login = StartLogin("bob");
  Reply r = Do({.method = "POST", .path = "/api/auth/mfa/setup/verify", .cookie = ann.cookie,
                .body = json{{"code", "123456"}, {"temporary_token", login}}.dump()});
  EXPECT_EQ(r.json, (json{{"error", "Invalid or expired setup token"}}));
  EXPECT_EQ(AuditRows("ann", "setup_failed", "Invalid or expired temporary token"), 1);
}

TEST_F(MFAServerTest, ExpiredTokenIsRefusedAndAnotherAddressIsAuditedButAllowed) {
  Start();
  Enrolled ann = Enroll("ann");
  const base::Time past = base::Time::Now().Add(-std::chrono::minutes(10));
  RZ_ASSERT_OK(repo_->MFA.SaveMFATemporaryToken(database::MFATemporaryToken{
      .Token = "expired-token", .Username = "ann", .TokenType = "login", .MaxAttempts = 5, .CreatedAt = past,
      .ExpiresAt = past.Add(std::chrono::minutes(5)), .IPAddress = "127.0.0.1"}));
  EXPECT_EQ(Verify("expired-token", Code(ann.secret)).json, (json{{"error", "Login token has expired"}}));

  Reply moved = Verify(StartLogin("ann"), Code(ann.secret), {{"X-Forwarded-For", "203.0.113.7"}});
  EXPECT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(AuditRows("ann", "verification_ip_mismatch",
                      "IP changed: login from 127.0.0.1, verify from 203.0.113.7 (allowed, logged for audit)"),
            1);
}

TEST_F(MFAServerTest, DisableNeedsThePasswordAndSignInIsThenDirect) {
  Start();
  Enrolled ann = Enroll("ann");
  Reply wrong = Do({.method = "POST", .path = "/api/auth/mfa/disable", .cookie = ann.cookie,
                    .body = R"({"password":"not-it-at-all"})"});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.json, (json{{"error", "Invalid password"}}));
  EXPECT_EQ(AuditRows("ann", "disable_failed", "Invalid password"), 1);
  Reply off = Do({.method = "POST", .path = "/api/auth/mfa/disable", .cookie = ann.cookie,
                  .body = json{{"password", kPassword}}.dump()});
  EXPECT_EQ(off.json, (json{{"message", "MFA disabled successfully"}, {"status", "disabled"}}));
  EXPECT_EQ(Do({.path = "/api/auth/mfa/status", .cookie = ann.cookie}).json,
            (json{{"enabled", false}, {"backup_codes_count", 0}}));
  Reply login = Login("ann", std::string(kPassword));
  EXPECT_FALSE(login.json.contains("mfa_required"));
  EXPECT_TRUE(login.SetCookie(kLoginCookieName).has_value());
}

TEST_F(MFAServerTest, AuditLogIsNewestFirstAndCappedAt500) {
  Start();
  RZ_ASSERT_OK(store_->CreateUser("ann", kPassword, false));
  const std::string cookie = SignIn("ann", std::string(kPassword));
  EXPECT_EQ(Do({.path = "/api/auth/mfa/audit-log", .cookie = cookie}).json, (json{{"count", 0}, {"logs", nullptr}}));
  for (int i = 0; i < 501; ++i) {
    RZ_ASSERT_OK(repo_->MFA.LogMFAAudit(database::MFAAuditLog{.Username = "ann", .Action = "step" + std::to_string(i),
                                                              .Method = "totp", .Success = true}));
  }
  Reply capped = Do({.path = "/api/auth/mfa/audit-log?limit=1000", .cookie = cookie});
  EXPECT_EQ(capped.json["count"], 500);
  Reply page = Do({.path = "/api/auth/mfa/audit-log?limit=2&offset=1", .cookie = cookie});
  ASSERT_EQ(page.json["count"], 2) << page.body;
  EXPECT_EQ(page.json["logs"][0]["action"], "step499");
  EXPECT_FALSE(page.json["logs"][0].contains("reason"));
}

TEST_F(MFAServerTest, VerificationIsLimitedPerAddressAcrossTokens) {
  Start();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Verify("no-such-token-" + std::to_string(i), "123456").status, 400);
  Reply limited = Verify("no-such-token", "123456");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.json, (json{{"error", "Too many verification attempts"},
                                {"message", "Too many verification attempts. Please try again later."}}));
}

}  // namespace
}  // namespace rezaza::server
