#include "server/handlers/hooks_handler.h"

#include <array>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "hooks/hooks.h"
#include "hooks/hooks_json.h"
#include "server/handlers/hook_command_check.h"
#include "server/handlers/outbound_url.h"
#include "server/handlers/replies.h"
#include "server/principal/principal.h"

namespace rezaza::server::handlers {
namespace {

namespace http = platform::http;
namespace json = base::json;

constexpr std::string_view kHooksAction = "Changing hooks";
constexpr std::size_t kMaxCommandBytes = 10000;
constexpr std::size_t kMaxPromptBytes = 50000;

// The description of each event, in the order of hooks::kHookEvents.
constexpr std::array<std::string_view, 24> kEventDescriptions = {
    "Session begins or resumes",
    "Session terminates",
    "User submits prompt (before processing)",
    "CLAUDE.md or rules file loads",
    "Before a tool executes (can block it)",
    "After a tool succeeds",
    "After a tool fails",
    "Permission dialog appears",
    "Claude Code sends a notification",
    "Claude finishes responding (can prevent stop)",
    "Claude hits an API error",
    "A subagent is spawned",
    "A subagent finishes",
    "Agent team teammate about to idle",
    "A task is being marked complete",
    "Settings file changes during session",
    "Working directory changes",
    "A watched file changes",
    "A git worktree is created",
    "A git worktree is removed",
    "Before context compaction",
    "After context compaction",
    "MCP server requests user input",
    "User responds to MCP elicitation",
};

constexpr OutboundURLTexts kHookURLTexts = {
    .invalid = "invalid hook URL",
    .scheme = "hook URL must use http:// or https:// scheme, got ",
    .localhost = "hook URL must not target localhost",
    .metadata = "hook URL must not target cloud metadata services",
    .private_range = "hook URL must not target private or internal IP addresses",
    .name_private_host = true,
    .refuse_link_local_multicast = true,
};

struct CreateHookRequest {
  static constexpr std::string_view kJsonTypeName = "handlers.CreateHookRequest";
  std::string EventName;
  std::string Matcher;
  hooks::Handler Handler;
  std::string Target;
  std::string ProjectDir;
};

void DecodeJson(json::ObjectDecoder& d, CreateHookRequest& r) {
  d.Field("event_name", r.EventName)
      .Field("matcher", r.Matcher)
      .Field("handler", r.Handler)
      .Field("target", r.Target)
      .Field("project_dir", r.ProjectDir);
}

json::Value findingsJSON(const std::vector<hooks::ValidationError>& findings) { return ListOrNull(findings); }

int queryIndex(const http::Ctx& c, std::string_view key, int fallback) {
  const std::string text = c.Query(key);
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty() ? v : fallback;
}

}  // namespace

base::Result<std::string> HooksHandler::ResolveTarget(std::string_view target, std::string_view project_dir) const {
  if (target == hooks::kSourceGlobal) return base::JoinPath(claude_dir_, "settings.json");
  if (target != hooks::kSourceProject && target != hooks::kSourceProjectLocal) {
    return base::Errorf("invalid target: must be 'global', 'project', or 'project_local'");
  }
  if (project_dir.empty()) return base::Errorf("project_dir is required");
  if (!project_dir.starts_with('/')) return base::Errorf("project_dir must be an absolute path");
  if (base::CleanPath(project_dir).find("..") != std::string::npos) {
    return base::Errorf("project_dir must not contain path traversal");
  }
  const std::string dir = base::JoinPath(project_dir, ".claude");
  return base::JoinPath(dir, target == hooks::kSourceProject ? "settings.json" : "settings.local.json");
}

base::Status HooksHandler::HandleGetHooks(http::Ctx& c) {
  const std::vector<hooks::ResolvedHook> all = hooks::LoadAll(c.Query("project_dir"));
  std::map<std::string, std::vector<hooks::ResolvedHook>> by_event;
  for (const hooks::ResolvedHook& h : all) by_event[h.EventName].push_back(h);
  json::Value grouped = json::Value::object();
  for (const auto& [event, list] : by_event) grouped[event] = ListOrNull(list);
  json::Value body = json::Value::object();
  body["by_event"] = std::move(grouped);
  body["count"] = all.size();
  body["hooks"] = ListOrNull(all);
  return ReplyJSON(c, 200, body);
}

base::Status HooksHandler::HandleGetHookEvents(http::Ctx& c) {
  json::Value events = json::Value::array();
  for (std::size_t i = 0; i < hooks::kHookEvents.size(); ++i) {
    json::Value e = json::Value::object();
    e["name"] = std::string(hooks::kHookEvents[i]);
    e["description"] = std::string(kEventDescriptions[i]);
    events.push_back(std::move(e));
  }
  json::Value body = json::Value::object();
  body["count"] = hooks::kHookEvents.size();
  body["events"] = std::move(events);
  return ReplyJSON(c, 200, body);
}

base::Status HooksHandler::HandleGetHooksByEvent(http::Ctx& c) {
  const std::string event(c.Param("event"));
  if (event.empty()) return ReplyError(c, 400, "Event name is required");
  if (!hooks::IsHookEvent(event)) return ReplyError(c, 400, "Unknown hook event: " + event);
  std::vector<hooks::ResolvedHook> matching;
  for (hooks::ResolvedHook& h : hooks::LoadAll(c.Query("project_dir"))) {
    if (h.EventName == event) matching.push_back(std::move(h));
  }
  json::Value body = json::Value::object();
  body["count"] = matching.size();
  body["event"] = event;
  body["hooks"] = ListOrNull(matching);
  return ReplyJSON(c, 200, body);
}

base::Status HooksHandler::HandleCreateHook(http::Ctx& c) {
  auto in = json::DecodeText<CreateHookRequest>(c.Body());
  if (!in.ok()) return ReplyError(c, 400, "Invalid request body");
  if (!hooks::IsHookEvent(in->EventName)) return ReplyError(c, 400, "Unknown hook event: " + in->EventName);
  // Only the members the hook editor knows are written from a request; unknown members
  // are kept only where a file already had them.
  in->Handler.Extra.clear();
  const hooks::Handler& handler = in->Handler;
  if (handler.Command.size() > kMaxCommandBytes) return ReplyError(c, 400, "Command too long (max 10KB)");
  if (handler.Prompt.size() > kMaxPromptBytes) return ReplyError(c, 400, "Prompt too long (max 50KB)");
  if (handler.Type == "command") {
    if (base::Status st = CheckHookCommand(handler.Command); !st.ok()) return ReplyError(c, 400, st.error().message());
  }
  if (handler.Type == "http" && !handler.URL.empty()) {
    if (base::Status st = CheckOutboundURL(handler.URL, kHookURLTexts); !st.ok()) {
      return ReplyError(c, 400, st.error().message());
    }
  }
  const std::vector<hooks::ValidationError> findings =
      hooks::ValidateResolvedHook({.EventName = in->EventName, .Matcher = in->Matcher, .Handler = handler});
  if (!findings.empty()) {
    json::Value body = json::Value::object();
    body["error"] = "Hook validation failed";
    body["validation_errors"] = findingsJSON(findings);
    return ReplyJSON(c, 400, body);
  }
  auto path = ResolveTarget(in->Target, in->ProjectDir);
  if (!path.ok()) return ReplyError(c, 400, path.error().message());
  // The file's load, change and save are one step under its settings lock, so a hook added
  // at the same time by another request, a pack or a permission change is not lost.
  bool loaded = false;
  base::Status saved = hooks::UpdateFile(*path, [&](hooks::HooksConfig& config) -> base::Status {
    loaded = true;
    if (!config.Hooks) config.Hooks.emplace();
    std::vector<hooks::MatcherGroup>& groups = (*config.Hooks)[in->EventName];
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const hooks::MatcherGroup& g) { return g.Matcher == in->Matcher; });
    if (group != groups.end()) {
      group->Hooks.push_back(handler);
    } else {
      groups.push_back({.Matcher = in->Matcher, .Hooks = {handler}});
    }
    return base::OkStatus();
  });
  if (!saved.ok()) {
    return ReplyError(c, 500, (loaded ? "Failed to save hook: " : "Failed to load existing config: ") +
                                  saved.error().message());
  }
  json::Value body = json::Value::object();
  body["file"] = *path;
  body["message"] = "Hook added to " + in->Target + " settings";
  body["success"] = true;
  return ReplyJSON(c, 201, body);
}

base::Status HooksHandler::HandleDeleteHook(http::Ctx& c) {
  const std::string event = c.Query("event_name");
  if (event.empty()) return ReplyError(c, 400, "event_name is required");
  const std::string matcher = c.Query("matcher");
  const int index = queryIndex(c, "hook_index", -1);
  auto path = ResolveTarget(c.Query("target", "project"), c.Query("project_dir"));
  if (!path.ok()) return ReplyError(c, 400, path.error().message());
  bool loaded = false;
  std::string not_found;  // the 404 text when nothing matches; then nothing is written
  base::Status saved = hooks::UpdateFile(*path, [&](hooks::HooksConfig& config) -> base::Status {
    loaded = true;
    if (!config.Hooks || !config.Hooks->contains(event)) {
      not_found = "No hooks found for event: " + event;
      return base::Error(not_found);
    }
    std::vector<hooks::MatcherGroup>& groups = config.Hooks->at(event);
    auto group =
        std::find_if(groups.begin(), groups.end(), [&](const hooks::MatcherGroup& g) { return g.Matcher == matcher; });
    if (group == groups.end() || index >= static_cast<int>(group->Hooks.size())) {
      not_found = "Hook not found";
      return base::Error(not_found);
    }
    if (index >= 0) {
      group->Hooks.erase(group->Hooks.begin() + index);
      if (group->Hooks.empty()) groups.erase(group);
    } else {
      groups.erase(group);
    }
    if (groups.empty()) config.Hooks->erase(event);
    return base::OkStatus();
  });
  if (!not_found.empty()) return ReplyError(c, 404, not_found);
  if (!saved.ok()) {
    return ReplyError(c, 500, (loaded ? "Failed to save config: " : "Failed to load config: ") + saved.error().message());
  }
  json::Value body = json::Value::object();
  body["message"] = "Hook removed successfully";
  body["success"] = true;
  return ReplyJSON(c, 200, body);
}

base::Status HooksHandler::HandleValidateHook(http::Ctx& c) {
  auto in = json::DecodeText<CreateHookRequest>(c.Body());
  if (!in.ok()) return ReplyError(c, 400, "Invalid request body");
  const std::vector<hooks::ValidationError> findings =
      hooks::ValidateResolvedHook({.EventName = in->EventName, .Matcher = in->Matcher, .Handler = in->Handler});
  json::Value body = json::Value::object();
  body["errors"] = findingsJSON(findings);
  body["valid"] = findings.empty();
  return ReplyJSON(c, 200, body);
}

void RegisterHooks(http::RouteGroup& api, HooksHandler& h) {
  http::RouteGroup g = api.Group("/hooks");
  const std::string action(kHooksAction);
  g.Get("/", [&h](http::Ctx& c) { return h.HandleGetHooks(c); });
  g.Get("/events", [&h](http::Ctx& c) { return h.HandleGetHookEvents(c); });
  g.Get("/event/:event", [&h](http::Ctx& c) { return h.HandleGetHooksByEvent(c); });
  g.Post("/", principal::RequireUser(action), [&h](http::Ctx& c) { return h.HandleCreateHook(c); });
  g.Delete("/", principal::RequireUser(action), [&h](http::Ctx& c) { return h.HandleDeleteHook(c); });
  g.Post("/validate", [&h](http::Ctx& c) { return h.HandleValidateHook(c); });
  g.Get("/executions", [&h](http::Ctx& c) { return h.HandleGetExecutions(c); });
  g.Get("/executions/stats", [&h](http::Ctx& c) { return h.HandleGetExecutionStats(c); });
  g.Get("/executions/:id", [&h](http::Ctx& c) { return h.HandleGetExecution(c); });
  g.Post("/executions", [&h](http::Ctx& c) { return h.HandleRecordExecution(c); });
}

}  // namespace rezaza::server::handlers
