/*
 * Works out who is behind a request and decides whether a privileged action may go ahead. From
 * rebuilds the caller from the request locals, and Check weighs that against the process-wide
 * enforcement flag, logging whenever the caller is not a signed-in user. CheckAdmin adds the
 * administrator test on top, and the Require functions wrap both checks as route guards. The
 * connection-user functions apply the same user rule to a bare name, without logging or writing an
 * answer.
 */
#include "server/principal/principal.h"

#include <atomic>

#include <nlohmann/json.hpp>

#include "logging/logger.h"

namespace rezaza::server::principal {

namespace {

// Starts off, so until SetEnforced(true) is called Check refuses nobody and only warns.
std::atomic<bool> g_enforced{false};

constexpr std::string_view kDefaultAction = "This action";

}  // namespace

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kUser:
      return "user";
    case Kind::kAPIKey:
      return "api_key";
    case Kind::kNone:
      break;
  }
  return "";
}

void Set(platform::http::Ctx& c, Principal p) { c.SetLocal(kPrincipalKey, std::move(p)); }

Principal From(const platform::http::Ctx& c) {
  // A stored principal wins even if its kind is kNone. It is also the only source of the admin
  // mark: a caller known just by the username text has admin false and fails CheckAdmin while the
  // flag is on.
  if (const auto* p = c.Local<Principal>(kPrincipalKey)) return *p;
  if (const auto* name = c.Local<std::string>(kUsernameKey); name != nullptr && !name->empty()) {
    return Principal{.kind = Kind::kUser, .username = *name};
  }
  if (const auto* api = c.Local<bool>(kAPIKeyAuthKey); api != nullptr && *api) {
    return Principal{.kind = Kind::kAPIKey};
  }
  return Principal{};
}

std::optional<std::string> Username(const platform::http::Ctx& c) {
  Principal p = From(c);
  if (!p.IsUser()) return std::nullopt;
  return std::move(p.username);
}

std::string Message(std::string_view action) {
  if (action.empty()) action = kDefaultAction;
  return std::string(action) + " requires a signed-in user";
}

base::Status Forbidden(platform::http::Ctx& c, std::string_view action) {
  return c.Status(403).JSON(nlohmann::json{{"error", Message(action)}, {"code", "user_required"}});
}

bool Enforced() { return g_enforced.load(); }
void SetEnforced(bool on) { g_enforced.store(on); }

bool Allowed(const Principal& p) { return !Enforced() || p.IsUser(); }

Principal FromConnUser(const std::optional<std::string>& username) {
  if (username && !username->empty()) return Principal{.kind = Kind::kUser, .username = *username};
  return Principal{.kind = Kind::kAPIKey};
}

bool AllowedConnUser(const std::optional<std::string>& username) {
  return Allowed(FromConnUser(username));
}

std::pair<bool, base::Status> Check(platform::http::Ctx& c, std::string_view action) {
  // Tested before the flag, so a signed-in user passes without a log line in either mode.
  if (From(c).IsUser()) return {true, base::OkStatus()};
  if (Enforced()) {
    logging::Warning("SECURITY: refused {} {}: {}", c.Method(), c.Path(), Message(action));
    return {false, Forbidden(c, action)};
  }
  logging::Warning("SECURITY: {} ({} {}) allowed without a signed-in user because user "
                   "authentication is disabled",
                   Message(action), c.Method(), c.Path());
  return {true, base::OkStatus()};
}

platform::http::Handler RequireUser(std::string action) {
  // The guard owns its action text because it runs long after the registering call has returned.
  return [action = std::move(action)](platform::http::Ctx& c) -> base::Status {
    auto [allowed, status] = Check(c, action);
    if (!allowed) return status;
    return c.Next();
  };
}

std::pair<bool, base::Status> CheckAdmin(platform::http::Ctx& c, std::string_view action) {
  auto checked = Check(c, action);
  // Past this line the flag is on and Check has passed, so the caller is a user with a name to
  // log.
  if (!checked.first || !Enforced()) return checked;
  const Principal p = From(c);
  if (p.admin) return checked;
  logging::Warning("SECURITY: refused {} {}: {} requires an administrator, {} is none", c.Method(), c.Path(),
                   action.empty() ? kDefaultAction : action, p.username);
  // Carries no "code", unlike the 403 of Forbidden, so a client can tell a missing administrator
  // right from a missing sign-in.
  return {false, c.Status(403).JSON(nlohmann::json{{"error", "Admin access required"}})};
}

platform::http::Handler RequireAdmin(std::string action) {
  return [action = std::move(action)](platform::http::Ctx& c) -> base::Status {
    auto [allowed, status] = CheckAdmin(c, action);
    if (!allowed) return status;
    return c.Next();
  };
}

}  // namespace rezaza::server::principal
