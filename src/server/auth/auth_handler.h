// Accounts (src/server/auth): the user store, request authentication, the sign-in endpoints,
// access control, the second factor and OAuth sign-in.
//
// The endpoints under "/api/auth": password sign-in, sign-out, sign-in status, password
// change, the administrator's account list, creation, promotion, demotion and deletion, the
// first-admin set-up of a fresh installation, the second factor (mfa_handlers.cpp: set-up,
// the step that completes a waiting sign-in, status, disabling, backup-code renewal, audit
// log) and OAuth sign-in (oauth_handlers.cpp). Request authentication runs first and
// leaves the signed-in User under the request local "user"; every refusal is a JSON object
// whose "error" holds its text.
//
// Threads: the handler holds references only and no state of its own beyond the live
// user-authentication flag (atomic: first-admin set-up turns it on while other requests
// read it); any number of requests may run at once.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/result.h"
#include "platform/http/ctx.h"
#include "server/auth/access_control.h"
#include "server/config/config.h"
#include "server/auth/mfa_manager.h"
#include "server/auth/oauth_client.h"
#include "server/auth/oauth_state.h"
#include "server/auth/user_store.h"

namespace rezaza::database {
class Database;
class Repository;
struct MFATemporaryToken;
}  // namespace rezaza::database

namespace rezaza::platform::httpclient {
class Client;
}  // namespace rezaza::platform::httpclient

namespace rezaza::server {

struct AuthHandlerDeps {
  UserStore* user_store = nullptr;      // required
  database::Database* db = nullptr;     // the audit rows; none: not written
  database::Repository* repo = nullptr;  // second-factor configuration and avatars; none: unused
  const Config* config = nullptr;       // required: the live configuration, read only
  // The agent configuration directory ($HOME/.claude), whose `config.json` first-admin set-up
  // switches to user authentication.
  std::string claude_dir;
  // The second factor's manager (made when user authentication was on at start-up); with it
  // and `repo` the second-factor routes are served.
  const MFAManager* mfa = nullptr;
  // The pending OAuth sign-ins; with it OAuth sign-in is served.
  OAuthStateManager* oauth_states = nullptr;
};

class AuthHandler {
 public:
  explicit AuthHandler(AuthHandlerDeps deps);
  ~AuthHandler();
  AuthHandler(const AuthHandler&) = delete;
  AuthHandler& operator=(const AuthHandler&) = delete;

  base::Status HandleLogin(platform::http::Ctx& c);
  base::Status HandleLogout(platform::http::Ctx& c);
  base::Status HandleAuthStatus(platform::http::Ctx& c);
  base::Status HandleChangePassword(platform::http::Ctx& c);
  base::Status HandleCreateUser(platform::http::Ctx& c);
  base::Status HandleListUsers(platform::http::Ctx& c);
  base::Status HandleUpdateUser(platform::http::Ctx& c);
  base::Status HandleDeleteUser(platform::http::Ctx& c);
  // First-admin set-up: creates the first account as administrator only while no account
  // exists (atomically, so of concurrent set-ups exactly one succeeds), turns user
  // authentication on in `config.json` and in the live flag, signs the new account in.
  base::Status HandleInitialSetup(platform::http::Ctx& c);

  // The second factor. All but HandleMFAVerify need a signed-in user (401 "Not
  // authenticated" without one). HandleMFAVerify turns a "login" temporary token and a valid
  // one-time password or backup code into a full login session and its cookie; each token
  // allows 5 attempts, counted in the database before the code is looked at.
  base::Status HandleMFASetupStart(platform::http::Ctx& c);
  base::Status HandleMFASetupVerify(platform::http::Ctx& c);
  base::Status HandleMFAVerify(platform::http::Ctx& c);
  base::Status HandleMFAStatus(platform::http::Ctx& c);
  base::Status HandleMFADisable(platform::http::Ctx& c);
  base::Status HandleMFABackupCodesRegenerate(platform::http::Ctx& c);
  base::Status HandleMFAAuditLog(platform::http::Ctx& c);

  // OAuth sign-in: the provider's authorization address for the browser, and the callback
  // that checks the state, trades the code, reads the person, applies access control, finds
  // or makes the account and signs the browser in (or into a session waiting for the second
  // factor). The callback answers the GET route with a 303 to "/", the POST route with 200
  // {"username"}.
  base::Status HandleOAuthLogin(platform::http::Ctx& c);
  base::Status HandleOAuthCallback(platform::http::Ctx& c);

  // The live `user_auth_enabled`: the configuration's value, turned on by set-up.
  bool UserAuthEnabled() const { return user_auth_enabled_.load(); }
  bool HasMFA() const { return mfa_ != nullptr && repo_ != nullptr; }
  bool HasOAuth() const { return oauth_states_ != nullptr; }

 private:
  // Saves a "login" temporary token for `username` (5 minutes, 5 attempts, the client) and
  // writes the MFA audit row `audit_action`. The error is the save's.
  base::Result<database::MFATemporaryToken> startMFAWait(std::string_view username, std::string_view audit_action,
                                                         const AuditClient& client);
  void auditMFA(std::string_view username, std::string_view action, std::string_view method, bool success,
                std::string_view reason, const AuditClient& client);
  // The account that the provider's answer names, found or made; answers the refusal itself
  // and returns nothing when there is none.
  std::optional<std::string> oauthAccount(platform::http::Ctx& c, const std::string& provider_name,
                                          const OAuthProvider& provider, const OAuthUserInfo& info,
                                          const AuditClient& client);
  // The sign-in after a successful OAuth callback; answers the refusal itself on failure.
  base::Status oauthSignIn(platform::http::Ctx& c, const std::string& username, bool post_route);

  UserStore& store_;
  database::Database* db_;
  database::Repository* repo_;
  const Config& config_;
  const std::string claude_dir_;
  const bool tls_enabled_;  // the TLS flag when the handler was made
  const MFAManager* mfa_;
  OAuthStateManager* oauth_states_;
  std::unique_ptr<platform::httpclient::Client> http_;  // the calls to OAuth providers
  std::atomic<bool> user_auth_enabled_;
};

// True when the error's text may be shown to the client (the store's name, password,
// duplicate and unknown-user texts); database and hashing failures are not.
bool IsUserFacingError(const base::Error& err);

}  // namespace rezaza::server
