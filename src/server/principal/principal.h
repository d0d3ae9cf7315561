// Who is calling, and whether they may take a privileged action. Request authentication
// records the caller as a Principal in the request locals; the route guard RequireUser,
// the REST handlers and the agent socket front ask the rules below. While user
// authentication is on (the enforcement flag, set once at set-up), privileged actions
// (changing providers, trusting a folder, opening a terminal, managing users, ...) are
// allowed only to a signed-in person.
//
// Threads: the functions of a request run on its thread; the enforcement flag is atomic
// and may be read from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "platform/http/ctx.h"

namespace rezaza::server::principal {

// The request locals that request authentication writes.
inline constexpr std::string_view kPrincipalKey = "rezaza_principal";          // Principal
inline constexpr std::string_view kUserKey = "user";                           // the User record
inline constexpr std::string_view kUsernameKey = "username";                   // std::string
inline constexpr std::string_view kAPIKeyAuthKey = "authenticated_via_api_key";  // bool

enum class Kind { kNone, kUser, kAPIKey };

// "user", "api_key", or "" for nobody known.
std::string_view KindName(Kind kind);

struct Principal {
  Kind kind = Kind::kNone;
  std::string username;  // empty unless kind is kUser
  bool admin = false;    // a signed-in administrator

  // A signed-in person: kind user with a non-empty name.
  bool IsUser() const { return kind == Kind::kUser && !username.empty(); }
  bool operator==(const Principal&) const = default;
};

// Stores `p` under kPrincipalKey.
void Set(platform::http::Ctx& c, Principal p);
// The stored principal; else a user principal from a non-empty "username" text; else an
// API-key principal when "authenticated_via_api_key" is true; else the empty principal.
Principal From(const platform::http::Ctx& c);
// The user name of a user principal, or nullopt.
std::optional<std::string> Username(const platform::http::Ctx& c);

// `action` (or "This action" when empty) followed by " requires a signed-in user".
std::string Message(std::string_view action);
// Answers 403 {"code": "user_required", "error": Message(action)}; returns the write's status.
base::Status Forbidden(platform::http::Ctx& c, std::string_view action);

bool Enforced();
void SetEnforced(bool on);
// True when the flag is off or `p` is a user.
bool Allowed(const Principal& p);

// The principal of a WebSocket connection: a user with that name when present and not
// empty, otherwise the API-key principal (the socket's own authentication admitted it).
Principal FromConnUser(const std::optional<std::string>& username);
bool AllowedConnUser(const std::optional<std::string>& username);

// The privileged-action check: a user principal is allowed silently; otherwise, with the
// flag on, a "SECURITY: refused ..." WARNING, the 403 of Forbidden, and (false, the write's
// status); with the flag off a "SECURITY: ... allowed without a signed-in user" WARNING and
// (true, OK).
std::pair<bool, base::Status> Check(platform::http::Ctx& c, std::string_view action);

// A route guard: passes to the next handler when Check allows; otherwise the request ends
// with the 403 already written.
platform::http::Handler RequireUser(std::string action);

// The administrator check for what stands for the whole machine (the API key): with the
// flag off it passes as Check does; with it on, Check first, then a signed-in user who is
// no administrator gets 403 {"error": "Admin access required"} and (false, the write's
// status).
std::pair<bool, base::Status> CheckAdmin(platform::http::Ctx& c, std::string_view action);
platform::http::Handler RequireAdmin(std::string action);

}  // namespace rezaza::server::principal
