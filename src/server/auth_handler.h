// The endpoints under "/api/auth": password sign-in, sign-out, sign-in status, password
// change, the administrator's account list, creation, promotion, demotion and deletion, and
// the first-admin set-up of a fresh installation. Request authentication runs first and
// leaves the signed-in User under the request local "user"; every refusal is a JSON object
// whose "error" holds its text.
//
// Threads: the handler holds references only and no state of its own beyond the live
// user-authentication flag (atomic: first-admin set-up turns it on while other requests
// read it); any number of requests may run at once.
#pragma once

#include <atomic>
#include <string>

#include "base/result.h"
#include "platform/http/ctx.h"
#include "server/config.h"
#include "server/user_store.h"

namespace rezaza::database {
class Database;
class Repository;
}  // namespace rezaza::database

namespace rezaza::server {

struct AuthHandlerDeps {
  UserStore* user_store = nullptr;      // required
  database::Database* db = nullptr;     // the audit rows; none: not written
  database::Repository* repo = nullptr;  // second-factor configuration and avatars; none: unused
  const Config* config = nullptr;       // required: the live configuration, read only
  // The agent configuration directory ($HOME/.claude), whose `config.json` first-admin set-up
  // switches to user authentication.
  std::string claude_dir;
};

class AuthHandler {
 public:
  explicit AuthHandler(AuthHandlerDeps deps);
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

  // The live `user_auth_enabled`: the configuration's value, turned on by set-up.
  bool UserAuthEnabled() const { return user_auth_enabled_.load(); }

 private:
  UserStore& store_;
  database::Database* db_;
  database::Repository* repo_;
  const Config& config_;
  const std::string claude_dir_;
  const bool tls_enabled_;  // the TLS flag when the handler was made
  std::atomic<bool> user_auth_enabled_;
};

// True when the error's text may be shown to the client (the store's name, password,
// duplicate and unknown-user texts); database and hashing failures are not.
bool IsUserFacingError(const base::Error& err);

}  // namespace rezaza::server
