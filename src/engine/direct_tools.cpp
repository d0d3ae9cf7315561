// The direct-provider path's tools, history and system prompt.
#include "engine/direct_tools.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/go_format.h"
#include "base/json.h"
#include "engine/agent_session.h"
#include "engine/cli_options.h"
#include "engine/session_manager.h"
#include "logging/logger.h"
#include "policy/sandbox_settings.h"

extern char** environ;

namespace rezaza::server::agents {

namespace {

namespace json = base::json;

constexpr std::string_view kHistoryQuery = R"SQL(
SELECT sequence, role, content, tool_uses FROM (
  SELECT sequence, role, content, tool_uses FROM agent_messages
  WHERE session_id = ? AND role IN ('user', 'assistant') AND (? <= 0 OR sequence < ?)
  ORDER BY sequence DESC LIMIT ?)
ORDER BY sequence ASC)SQL";

// Placeholder prompts that carry nothing of the session's own.
bool placeholderPrompt(std::string_view prompt) {
  if (prompt.empty() || prompt == "code") return true;
  const auto first = prompt.find_first_not_of(' ');
  if (first == std::string_view::npos) return false;
  const auto last = prompt.find_last_not_of(' ');
  std::string t(prompt.substr(first, last - first + 1));
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t == "you are a helpful ai assistant" || t == "you are a helpful assistant";
}

std::string stringMember(const json::Value& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The tool uses of an assistant row: the objects of a non-empty array, else none.
std::vector<const json::Value*> toolUseObjects(const json::Value& uses) {
  std::vector<const json::Value*> out;
  if (!uses.is_array()) return out;
  for (const json::Value& u : uses) {
    if (u.is_object()) out.push_back(&u);
  }
  return out;
}

void appendAssistantRow(std::vector<llmclient::ChatMessage>& out, const std::string& content,
                        const std::optional<std::string>& tool_uses) {
  llmclient::ChatMessage assistant{.Role = "assistant"};
  json::Value parsed;  // null: no tool uses, or unreadable ones
  if (tool_uses && !tool_uses->empty() && *tool_uses != "null") {
    if (auto v = json::Parse(*tool_uses); v.ok()) parsed = std::move(*v);
  }
  const std::vector<const json::Value*> uses = toolUseObjects(parsed);
  if (uses.empty()) {
    // No tool use (or unreadable ones): the row is a plain message.
    assistant.Content = llmclient::TextContent(content);
    out.push_back(std::move(assistant));
    return;
  }
  if (!content.empty()) assistant.Content = llmclient::TextContent(content);
  std::vector<llmclient::ChatMessage> results;
  for (const json::Value* use : uses) {
    const std::string id = stringMember(*use, "id");
    std::string arguments = "null";
    if (auto input = use->find("input"); input != use->end()) arguments = json::Dump(*input);
    assistant.ToolCalls.push_back({.ID = id, .Type = "function", .Function = {.Name = stringMember(*use, "name"),
                                                                               .Arguments = std::move(arguments)}});
    std::string text;
    if (auto result = use->find("result"); result != use->end() && !result->is_null()) {
      text = result->is_string() ? result->get<std::string>() : json::Dump(*result);
    }
    if (text.empty()) text = std::string(kMissingToolResult);
    results.push_back({.Role = "tool", .Content = llmclient::TextContent(text), .ToolCallID = id});
  }
  out.push_back(std::move(assistant));
  for (auto& r : results) out.push_back(std::move(r));
}

}  // namespace

std::vector<llmclient::Tool> filterDirectProviderTools(std::vector<llmclient::Tool> tools) {
  std::vector<llmclient::Tool> kept;
  std::vector<std::string> kept_names, blocked_names;
  for (auto& t : tools) {
    const bool blocked = std::find(kDirectProviderToolNames.begin(), kDirectProviderToolNames.end(),
                                   t.Function.Name) != kDirectProviderToolNames.end();
    (blocked ? blocked_names : kept_names).push_back(t.Function.Name);
    if (!blocked) kept.push_back(std::move(t));
  }
  logging::Info("Direct provider: Tool filter: {} kept {}, {} blocked {}", kept_names.size(),
                base::FormatList(kept_names), blocked_names.size(), base::FormatList(blocked_names));
  return kept;
}

llmclient::Tool mcpToolToOpenAI(const mcpclient::Tool& tool) {
  llmclient::Tool out;
  out.Function.Name = tool.Name;
  out.Function.Description = tool.Description;
  if (!tool.RawInputSchema.empty()) {
    if (auto schema = json::Parse(tool.RawInputSchema.view()); schema.ok() && schema->is_object()) {
      if (auto type = schema->find("type"); type != schema->end() && type->is_string() && *type == "object") {
        out.Function.Parameters = base::RawJson(tool.RawInputSchema.bytes());
        return out;
      }
    }
  }
  // The built schema is written as a map is: keys in byte order.
  json::Value schema = json::Value::object();
  const mcpclient::InputSchema& in = tool.InputSchema;
  if (!in.Properties.empty()) {
    json::Value properties = json::Value::object();
    for (const auto& [name, p] : in.Properties) {
      json::Value property = json::Value::object();
      if (!p.Default.empty()) property["default"] = json::RawValue(p.Default.view());
      if (!p.Description.empty()) property["description"] = p.Description;
      if (!p.Enum.empty()) property["enum"] = p.Enum;
      property["type"] = p.Type;
      properties[name] = std::move(property);
    }
    schema["properties"] = std::move(properties);
  }
  if (!in.Required.empty()) schema["required"] = in.Required;
  schema["type"] = in.Type;
  out.Function.Parameters = base::RawJson(json::Dump(schema));
  return out;
}

std::string extractMCPResultText(const mcpclient::CallToolResult* result) {
  if (result == nullptr) return "";
  std::string text;
  bool any = false;
  for (const auto& block : result->Content) {
    if (block.Type != "text" || block.Text.empty()) continue;
    if (any) text += "\n";
    text += block.Text;
    any = true;
  }
  if (any) return text;
  json::Value whole = json::Value::object();
  json::Value content = json::Value::array();
  for (const auto& block : result->Content) content.push_back(json::Value{{"type", block.Type}, {"text", block.Text}});
  whole["content"] = std::move(content);
  if (result->IsError) whole["isError"] = *result->IsError;
  return json::Dump(whole);
}

std::string buildDefaultDirectSystemPrompt(const std::vector<llmclient::Tool>& tools) {
  std::string section;
  if (!tools.empty()) {
    section = "\nYou have access to the following tools:\n\n";
    for (const auto& t : tools) section += fmt::format("- **{}**: {}\n", t.Function.Name, t.Function.Description);
    section += "\n";
  }
  // The tools run in this program's own process, with no sandbox around them, so the
  // prompt claims none.
  return "You are a skilled AI coding assistant. You help users by taking action, not just giving advice." + section +
         "CRITICAL RULES:\n"
         "1. When the user asks you to run a command, run it at once with the Bash tool instead of telling them to run "
         "it.\n"
         "2. When you need to see a file, read it with the Read tool instead of guessing its contents.\n"
         "3. Never claim that you cannot access files or execute commands: the tools above give you that ability.\n"
         "4. Never invent or guess tool names; use only the exact tools listed above.\n"
         "5. Prefer taking action to asking clarifying questions when the user's intent is clear.\n"
         "6. Pass a shell command to the Bash tool as its \"command\" parameter.\n"
         "7. Always show the tool results to the user and explain what happened.\n"
         "\n"
         "GPU TOOLS — IMPORTANT:\n"
         "- The gpu_* tools control remote GPU servers on RunPod that cost real money ($0.39–$3.49 per hour).\n"
         "- gpu_run executes on the remote GPU server, not locally: ordinary commands (file operations, git, npm, "
         "builds) belong to the Bash tool, which runs locally for free.\n"
         "- Use gpu_launch, gpu_run and gpu_resume only when the user explicitly asks for GPU compute, ML training, "
         "CUDA or inference work.\n"
         "- When in doubt, use Bash; use the gpu_* tools only when GPU hardware is specifically needed.";
}

bool isProviderCredentialVariable(std::string_view name) {
  if (SandboxCredentialVariable(name)) return true;
  // The provider keys server set-up seeds providers from.
  if (name.starts_with("REZAZA_") && name.ends_with("_API_KEY")) return true;
  return name == "REZAZA_CUSTOM_PROVIDER_KEY";
}

std::vector<std::string> SessionManager::directToolServerEnv(const std::string& session_id) {
  const auto vars = rezazaToolsEnv(session_id).value_or(std::map<std::string, std::string>{});
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (isProviderCredentialVariable(name) || vars.contains(std::string(name))) continue;
    env.emplace_back(entry);
  }
  for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
  return env;
}

void SessionManager::SetToolServerCommandForTesting(std::string command, std::vector<std::string> args) {
  tool_server_command_ = std::move(command);
  tool_server_args_ = std::move(args);
}

std::shared_ptr<DirectMCPClient> SessionManager::getOrCreateDirectMCPClient(const std::shared_ptr<AgentSession>& session) {
  const std::string& id = session->ID;
  std::shared_ptr<DirectMCPClient> dropped;
  {
    std::lock_guard lock(session->direct_mcp_mu);
    if (auto& cached = session->direct_mcp_client) {
      if (session->direct_tools_stale.exchange(false)) {
        logging::Info("Direct provider: tools changed, reconnecting MCP client for session {}", id);
        dropped = std::exchange(cached, nullptr);
      } else if (cached->IsConnected()) {
        logging::Debug("Direct provider: reusing cached MCP client for session {}", id);
        return cached;
      } else {
        logging::Debug("Direct provider: closing stale MCP client for session {}", id);
        dropped = std::exchange(cached, nullptr);
      }
    }
  }
  // Closing and connecting wait for the server, so they run without the lock: an interrupt
  // or end of the session takes the lock under the manager's own.
  if (dropped) (void)dropped->Close();
  dropped.reset();

  std::string command = tool_server_command_;
  std::vector<std::string> args = tool_server_args_;
  if (command.empty()) {
    command = OwnExecutablePath();
    if (command == "rezaza") {
      logging::Warning("Direct provider: cannot determine the rezaza executable path; looking up 'rezaza' on PATH");
    }
    args = {"mcp-server"};
  }
  auto client = std::make_shared<DirectMCPClient>(std::move(command), std::move(args));
  client->SetEnv(directToolServerEnv(id));
  client->SetLogFunc([](const std::string& line) { logging::Debug("{}", line); });
  std::string work_dir;
  base::ContextPtr ctx;
  {
    std::shared_lock lock(mu_);
    work_dir = session->Options.WorkingDirectory.value_or("");
    ctx = session->ctx;
  }
  if (!work_dir.empty()) {
    client->SetWorkDir(work_dir);
    logging::Info("Direct provider: MCP working directory: {}", work_dir);
  }
  if (auto connected = client->Connect(ctx); !connected) {
    logging::Warning("Direct provider: MCP client failed to connect (tools won't be available): {}",
                     connected.error().message());
    return nullptr;
  }
  std::shared_ptr<DirectMCPClient> kept, extra;
  {
    std::lock_guard lock(session->direct_mcp_mu);
    if (!ctx->Err().ok()) {
      // Interrupted or ended while the server started: nothing may keep it.
      extra = std::move(client);
    } else if (session->direct_mcp_client && session->direct_mcp_client->IsConnected()) {
      // A prompt that raced this one stored its client first: use that one.
      extra = std::move(client);
      kept = session->direct_mcp_client;
    } else {
      extra = std::exchange(session->direct_mcp_client, client);
      kept = client;
      logging::Info("Direct provider: created new MCP client for session {}", id);
    }
  }
  if (extra) (void)extra->Close();
  return kept;
}

base::Result<std::vector<llmclient::ChatMessage>> SessionManager::buildDirectConversationHistory(
    const std::string& session_id, std::int64_t bound) {
  auto rows = db_.Query(kHistoryQuery, session_id, bound, bound, static_cast<std::int64_t>(kDirectHistoryRows));
  if (!rows) return rows.error();
  std::vector<llmclient::ChatMessage> out;
  for (const auto& row : *rows) {
    std::int64_t sequence = 0;
    std::string role;
    std::optional<std::string> content, tool_uses;
    if (!row.Scan(sequence, role, content, tool_uses).ok()) continue;
    if (role == "user") {
      out.push_back({.Role = "user", .Content = llmclient::TextContent(content.value_or(""))});
    } else if (role == "assistant") {
      appendAssistantRow(out, content.value_or(""), tool_uses);
    }
  }
  if (auto err = rows->Err(); !err.ok()) return err.error();
  return out;
}

std::string SessionManager::buildDirectSystemPrompt(const std::shared_ptr<AgentSession>& session,
                                                    const std::vector<llmclient::Tool>& tools) {
  const std::string fallback = withVornHint(buildDefaultDirectSystemPrompt(tools), session->ID);
  std::optional<std::string> own;
  {
    std::shared_lock lock(mu_);
    own = session->Options.SystemPrompt;
  }
  if (!own || placeholderPrompt(*own)) return fallback;
  return *own + "\n\n" + fallback;
}

}  // namespace rezaza::server::agents
