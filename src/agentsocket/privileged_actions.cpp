/*
 * Tells which session settings count as privileged and turns away connections that may not ask for
 * such things. The option check yields a short description of the first such setting, and the
 * principal check takes a description like it for its log line and its error reply.
 */
#include "agentsocket/privileged_actions.h"

#include <array>
#include <cctype>

#include <nlohmann/json.hpp>

#include "base/go_format.h"
#include "logging/logger.h"
#include "agentsocket/agent_handler.h"
#include "server/principal/principal.h"

namespace rezaza::server::agents {

namespace {

std::string_view trimModeSpace(std::string_view s) {
  // The cast matters: std::isspace is undefined for negative values, which bytes of non-ASCII text
  // can be where char is signed.
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool isBypassPermissionMode(std::string_view mode) {
  std::string lower(trimModeSpace(mode));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Entries must be lower case, as they are compared with a lowered copy: " BypassPermissions "
  // becomes "bypasspermissions" and matches.
  static constexpr std::array<std::string_view, 5> kBypassModes{
      "yolo", "allow-all", "bypasspermissions", "dangerouslyskippermissions", "dangerously-skip-permissions"};
  for (std::string_view m : kBypassModes) {
    if (lower == m) return true;
  }
  return false;
}

// The order of the checks decides which description is given when several settings are present.
// Unset, false and blank values do not count: a verify command of two spaces trims to nothing and
// is passed over.
std::string PrivilegedSessionOptions(const SessionOptions* options) {
  if (options == nullptr) return "";
  if (options->DangerouslySkipPermissions.value_or(false)) return "Enabling YOLO mode";
  if (options->AllowDangerouslySkipPermissions.value_or(false)) return "Enabling YOLO mode";
  if (options->PermissionMode && isBypassPermissionMode(*options->PermissionMode)) {
    return "Starting a session that skips permission prompts";
  }
  if (options->AlwaysAllowRules && !options->AlwaysAllowRules->empty()) return "Adding always-allow rules";
  if (options->Loop && !trimModeSpace(options->Loop->VerifyCommand).empty()) return "Setting a loop verify command";
  if (options->BaseURL && !trimModeSpace(*options->BaseURL).empty()) return "Setting a custom base URL";
  return "";
}

// On false the error reply has already been attempted and its send result dropped, so the caller
// has just to abandon the action. With enforcement off, every connection passes.
bool AgentHandler::RequireUserPrincipal(AgentConn& conn, std::string_view action) {
  if (!principal::Enforced()) return true;
  if (principal::AllowedConnUser(GetConnectionUser(conn))) return true;
  const std::string description(action.empty() ? std::string_view("This action") : action);
  logging::Warning("SECURITY: refused {} on an API-key-only WebSocket connection from {}", base::Quote(description),
                   conn.RemoteAddr());
  base::json::Value v = base::json::Value::object();
  v["type"] = "error";
  v["code"] = "user_required";
  v["message"] = principal::Message(action);
  (void)safeWriteJSON(conn, v);
  return false;
}

}  // namespace rezaza::server::agents
