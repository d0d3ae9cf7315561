// The route table of the main server: every route group with its handler, registered in one
// fixed order behind the request authentication middleware. A handler left null has its group
// left out (its paths then fall through to the static UI). A new route group is added here:
// its handler in RouteTable, its registration in RegisterRoutes at its place in the order.
//
// Registration happens once, on the set-up task, before the server accepts connections;
// afterwards the table is only read.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/router.h"
#include "server/auth/auth_routes.h"

namespace rezaza::websocket {
class Hub;
}
namespace rezaza::server {
class AuthHandler;
}
namespace rezaza::server::handlers {
class AgentRuntimesHandler;
class AgentSessionHandler;
class AnalyticsHandler;
class AvatarHandler;
class PacksHandler;
class ConfigHandler;
class ConnectorHandler;
class FileBrowserHandler;
class GitHandler;
class HealthHandler;
class HooksHandler;
class JustfileHandler;
class MCPConfigHandler;
class MemoryHandler;
class ModelCacheHandler;
class ProjectHandler;
class ProviderHandler;
class ReferoHandler;
class ReviewHandler;
class RTKHandler;
class SandboxHandler;
class SettingsHandler;
class SiteHandler;
class SkillsHandler;
class TerminalHandler;
class TTSHandler;
class TunnelHandler;
class UserProfileHandler;
class VornHandler;
class WorktreeHandler;
}
namespace rezaza::server::terminal {
class TerminalHandler;
}

namespace rezaza::server::routes {

class AgentSocketFront;
class AppsHandler;

// Every handler the table binds; all must outlive the router.
struct RouteTable {
  handlers::HealthHandler* health = nullptr;
  handlers::SettingsHandler* settings = nullptr;
  handlers::SandboxHandler* sandbox = nullptr;
  handlers::ProjectHandler* project = nullptr;
  handlers::AvatarHandler* avatar = nullptr;
  handlers::GitHandler* git = nullptr;
  handlers::WorktreeHandler* worktree = nullptr;
  handlers::SiteHandler* site = nullptr;
  handlers::SkillsHandler* skills = nullptr;
  handlers::MemoryHandler* memory = nullptr;
  handlers::ReviewHandler* review = nullptr;
  handlers::AnalyticsHandler* analytics = nullptr;
  handlers::AgentRuntimesHandler* agent_runtimes = nullptr;
  handlers::ConfigHandler* config = nullptr;
  handlers::PacksHandler* packs = nullptr;
  // The remote-access routes; null registers them without a controller (not available).
  handlers::TunnelHandler* tunnel = nullptr;
  handlers::HooksHandler* hooks = nullptr;
  handlers::MCPConfigHandler* mcp_config = nullptr;
  handlers::ProviderHandler* provider = nullptr;
  // The vorn connector's routes (only with the connector) and the API-key connectors'.
  handlers::VornHandler* vorn = nullptr;
  handlers::ConnectorHandler* connector = nullptr;
  handlers::FileBrowserHandler* file_browser = nullptr;
  handlers::JustfileHandler* justfile = nullptr;
  handlers::ModelCacheHandler* model_cache = nullptr;
  handlers::TTSHandler* tts = nullptr;
  AppsHandler* apps = nullptr;  // registered only with REZAZA_SUBDOMAIN set
  handlers::RTKHandler* rtk = nullptr;
  handlers::ReferoHandler* refero = nullptr;
  AgentSocketFront* agent = nullptr;
  // The REST routes of the agent sessions (their workspace trust first), registered beside
  // the agent socket.
  handlers::AgentSessionHandler* agent_sessions = nullptr;
  // The REST side of terminals; it answers 503 itself while terminals are disabled.
  handlers::TerminalHandler* terminal = nullptr;
  // The socket side of terminals; null with terminals disabled.
  terminal::TerminalHandler* terminal_socket = nullptr;
  std::function<bool(std::string_view token)> validate_terminal_token;
  AuthHandler* auth = nullptr;
  AuthRouteOptions auth_options;
  // Registered only with `auth_options.user_auth_enabled`.
  handlers::UserProfileHandler* user_profile = nullptr;
  websocket::Hub* hub = nullptr;
  // The configured CORS origins (with the tunnel origin), for the sockets' origin checks.
  std::vector<std::string> allowed_origins;
};

// Makes the "/api" group on `app` and registers every group of `table` in the table's order:
// health, analytics, config, settings, sandbox, agent runtimes, project, avatar, provider,
// the vorn connector, connector, git, worktree, site, MCP config, TTS, file browser,
// justfile, model cache, skills, hooks, packs, tunnel, apps, RTK, design references, memory,
// review; then the agent routes (the sessions' workspace trust) with "/agent/ws", the terminal
// routes with their socket, the sign-in routes with the user profile, and last the hub socket
// "/ws".
void RegisterRoutes(platform::http::Router& app, const RouteTable& table);

}  // namespace rezaza::server::routes
