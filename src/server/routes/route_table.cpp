/*
 * Connects the handlers that a RouteTable carries to their paths in a single pass. The
 * registration functions know the paths; this code decides whether each is called and at which
 * place in the order. REST groups go on the shared "/api" group, while the agent, terminal and hub
 * sockets are registered on the application itself. Order counts where one group's pattern can
 * match another group's path, so moving a line can change which handler answers.
 */
#include "server/routes/route_table.h"

#include "server/auth/auth_handler.h"
#include "server/handlers/agent_runtimes_handler.h"
#include "server/handlers/agent_session_handler.h"
#include "server/handlers/analytics_handler.h"
#include "server/handlers/avatar_handler.h"
#include "server/handlers/config_handler.h"
#include "server/handlers/connector_handler.h"
#include "server/handlers/file_browser_handler.h"
#include "server/handlers/git_handler.h"
#include "server/handlers/health_handler.h"
#include "server/handlers/hooks_handler.h"
#include "server/handlers/justfile_handler.h"
#include "server/handlers/model_cache_handler.h"
#include "server/handlers/refero_handler.h"
#include "server/handlers/mcp_config_handler.h"
#include "server/handlers/memory_handler.h"
#include "server/handlers/packs_handler.h"
#include "server/handlers/project_handler.h"
#include "server/handlers/provider_handler.h"
#include "server/handlers/review_handler.h"
#include "server/handlers/rtk_handler.h"
#include "server/handlers/sandbox_handler.h"
#include "server/handlers/settings_handler.h"
#include "server/handlers/site_handler.h"
#include "server/handlers/skills_handler.h"
#include "server/handlers/terminal_handler.h"
#include "server/handlers/tts_handler.h"
#include "server/handlers/tunnel_handler.h"
#include "server/handlers/user_profile_handler.h"
#include "server/handlers/vorn_handler.h"
#include "server/handlers/worktree_handler.h"
#include "server/routes/agent_routes.h"
#include "server/routes/apps_routes.h"
#include "server/routes/terminal_routes.h"
#include "websocket/hub.h"

namespace rezaza::server::routes {

// A null pointer leaves its group out without a log message, so a path that does not answer may
// only mean an unset field in the table.
void RegisterRoutes(platform::http::Router& app, const RouteTable& table) {
  platform::http::RouteGroup api = app.Group("/api");

  if (table.health != nullptr) handlers::RegisterHealth(api, *table.health);
  if (table.analytics != nullptr) {
    // One analytics handler serves two groups, so a null pointer drops the command history too.
    handlers::RegisterAnalytics(api, *table.analytics);
    handlers::RegisterCommandHistory(api, *table.analytics);
  }
  if (table.config != nullptr) handlers::RegisterConfig(api, *table.config);
  if (table.settings != nullptr) handlers::RegisterSettings(api, *table.settings);
  if (table.sandbox != nullptr) handlers::RegisterSandbox(api, *table.sandbox);
  if (table.agent_runtimes != nullptr) handlers::RegisterAgentRuntimes(api, *table.agent_runtimes);
  if (table.project != nullptr) handlers::RegisterProject(api, *table.project);
  if (table.avatar != nullptr) handlers::RegisterAvatar(api, *table.avatar);
  if (table.provider != nullptr) handlers::RegisterProvider(api, *table.provider);
  // The vorn connector's own group first, so that its paths never reach the connector
  // routes' ":slug" patterns.
  if (table.vorn != nullptr) handlers::RegisterVorn(api, *table.vorn);
  if (table.connector != nullptr) handlers::RegisterConnector(api, *table.connector);
  if (table.git != nullptr) handlers::RegisterGit(api, *table.git);
  if (table.worktree != nullptr) handlers::RegisterWorktree(api, *table.worktree);
  if (table.site != nullptr) handlers::RegisterSite(api, *table.site);
  if (table.mcp_config != nullptr) handlers::RegisterMCPConfig(api, *table.mcp_config);
  if (table.tts != nullptr) handlers::RegisterTTS(api, *table.tts);
  if (table.file_browser != nullptr) handlers::RegisterFileBrowser(api, *table.file_browser);
  if (table.justfile != nullptr) handlers::RegisterJustfile(api, *table.justfile);
  if (table.model_cache != nullptr) handlers::RegisterModelCache(api, *table.model_cache);
  if (table.skills != nullptr) handlers::RegisterSkills(api, *table.skills);
  if (table.hooks != nullptr) handlers::RegisterHooks(api, *table.hooks);
  if (table.packs != nullptr) handlers::RegisterPacks(api, *table.packs);
  // No null test, and a pointer is passed instead of a reference: the tunnel paths are registered
  // even without a handler, so they do not fall through to the web UI.
  handlers::RegisterTunnel(api, table.tunnel);
  // A set pointer is not enough here: RegisterApps tests the environment itself and may add
  // nothing.
  if (table.apps != nullptr) RegisterApps(api, *table.apps);
  if (table.rtk != nullptr) handlers::RegisterRTK(api, *table.rtk);
  if (table.refero != nullptr) handlers::RegisterRefero(api, *table.refero);
  if (table.memory != nullptr) handlers::RegisterMemories(api, *table.memory);
  if (table.review != nullptr) handlers::RegisterReview(api, *table.review);

  // The agent-session routes join the agent socket here with the session handler.
  if (table.agent_sessions != nullptr) {
    // The same handler also backs the terminal socket's ownership check further down.
    handlers::RegisterWorkspaceTrust(api, *table.agent_sessions);
    handlers::RegisterAgentSessions(api, *table.agent_sessions);
  }
  // Independent of the session handler above: either can be present without the other.
  if (table.agent != nullptr) registerAgentWebSocketRoute(app, *table.agent, table.allowed_origins);
  if (table.terminal != nullptr) handlers::RegisterTerminal(api, *table.terminal);
  // Stays empty without a session handler. Calling an empty std::function throws
  // std::bad_function_call, so its receiver has to test it first.
  std::function<bool(platform::http::Ctx&, std::string_view)> authorize_terminal_session;
  if (table.agent_sessions != nullptr) {
    // Captures the handler's pointer by value, so the callback does not depend on the table but
    // needs the handler to live as long as the route.
    authorize_terminal_session = [h = table.agent_sessions](platform::http::Ctx& c, std::string_view id) {
      return h->AuthorizeSession(c, id);
    };
  }
  // This is the function of this namespace, which adds the socket; handlers::RegisterTerminal
  // above adds the REST side. It runs unconditionally, so the path exists even when the socket
  // pointer is null. Origins and token check are copied out of the const table, while the local
  // callback can be moved.
  RegisterTerminal(api, app,
                   {.socket = table.terminal_socket,
                    .allowed_origins = table.allowed_origins,
                    .validate_token = table.validate_terminal_token,
                    .authorize_session = std::move(authorize_terminal_session)});
  if (table.auth != nullptr) RegisterAuth(api, *table.auth, table.auth_options);
  // With user authentication off, a set profile handler is ignored.
  if (table.user_profile != nullptr && table.auth_options.user_auth_enabled) {
    handlers::RegisterUserProfile(api, *table.user_profile);
  }
  // The hub gets the same origin list as the agent and terminal sockets, so a change to it reaches
  // all three.
  if (table.hub != nullptr) websocket::RegisterWebSocket(app, *table.hub, table.allowed_origins);
}

}  // namespace rezaza::server::routes
