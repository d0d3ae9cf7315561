#include "engine/codex_subagents.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/json_codec.h"
#include "base/text.h"
#include "engine/agent_session.h"
#include "engine/backend_messages.h"
#include "engine/tool_input_summary.h"
#include "logging/logger.h"

namespace rezaza::server::agents {

void DecodeJson(base::json::ObjectDecoder& d, codexAgentState& v) {
  d.Field("status", v.status).Field("message", v.message);
}

namespace {

namespace json = base::json;
namespace types = sdk::claude::types;

// The members of a collaboration item that the tracker reads.
struct CollabItem {
  static constexpr std::string_view kJsonTypeName = "codexCollabItem";
  std::string type;
  std::string id;
  std::string kind;
  std::string agentThreadId;
  std::string agentPath;
  std::string tool;
  std::string status;
  std::string senderThreadId;
  std::vector<std::string> receiverThreadIds;
  std::string prompt;  // null: ""
  std::string model;   // null: ""
  std::map<std::string, codexAgentState> agentsStates;
};

void DecodeJson(json::ObjectDecoder& d, CollabItem& v) {
  d.Field("type", v.type)
      .Field("id", v.id)
      .Field("kind", v.kind)
      .Field("agentThreadId", v.agentThreadId)
      .Field("agentPath", v.agentPath)
      .Field("tool", v.tool)
      .Field("status", v.status)
      .Field("senderThreadId", v.senderThreadId)
      .Field("receiverThreadIds", v.receiverThreadIds)
      .Field("prompt", v.prompt)
      .Field("model", v.model)
      .Field("agentsStates", v.agentsStates);
}

// The states a child does not come back from.
bool isFinalState(std::string_view status) {
  for (std::string_view final_state : {"errored", "notFound", "shutdown", "completed", "interrupted"}) {
    if (status == final_state) return true;
  }
  return false;
}

// The message marked as a sub-agent's, under the tool-use id of its parent's `Agent` call
// (none for the session's own message).
template <class M>
std::shared_ptr<M> tagged(std::shared_ptr<M> message, const std::string& parent_tool_id) {
  if (!parent_tool_id.empty()) message->ParentToolUseID = parent_tool_id;
  return message;
}

}  // namespace

bool isCollabItem(std::string_view item) {
  auto value = json::Parse(item);
  if (!value || !value->is_object()) return false;
  auto type = value->find("type");
  return type != value->end() && type->is_string() && (*type == "subAgentActivity" || *type == "collabAgentToolCall");
}

std::string codexAgentName(std::string_view agent_path, std::string_view thread_id) {
  std::string_view path = base::TrimSpace(agent_path);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (const auto slash = path.rfind('/'); slash != std::string_view::npos && path.size() > 1) {
    path.remove_prefix(slash + 1);
  }
  if (path.empty() || path == "." || path == ".." || path == "/") {
    const std::string_view tail = thread_id.size() > 8 ? thread_id.substr(thread_id.size() - 8) : thread_id;
    return "agent-" + std::string(tail);
  }
  return std::string(path);
}

std::string codexToolID(std::string_view thread_id) { return "codex_agent_" + std::string(thread_id); }

std::string firstLine(std::string_view text, std::size_t limit) {
  std::string_view line = base::TrimSpace(text);
  if (const auto end = line.find_first_of("\r\n"); end != std::string_view::npos) line = line.substr(0, end);
  return internal::cutChars(line, limit);
}

codexSubagents::codexSubagents(SessionManager& manager, SessionManager::BackendRun run, std::string main_thread)
    : manager_(manager), run_(std::move(run)), main_thread_(std::move(main_thread)) {}

bool codexSubagents::known(const std::string& thread_id) const { return children_.contains(thread_id); }

void codexSubagents::handleCollabItem(const std::string& thread_id, std::string_view method, std::string_view item,
                                      codexTurnState& state) {
  auto value = json::Parse(item);
  base::Result<CollabItem> decoded = value ? json::Decode<CollabItem>(*value) : base::Result<CollabItem>(value.error());
  if (!decoded) {
    logging::Warning("Codex provider: dropping unreadable collaboration item: {}", decoded.error().message());
    return;
  }
  const CollabItem& c = *decoded;
  const std::string sender = c.senderThreadId.empty() ? thread_id : c.senderThreadId;

  if (c.type == "subAgentActivity") {
    if (c.kind == "started") {
      spawn(sender, c.agentThreadId, codexAgentName(c.agentPath, c.agentThreadId), "", "");
    } else if (c.kind == "completed" || c.kind == "interrupted") {
      finish(c.agentThreadId, c.kind, "");
    }
    return;
  }

  const bool completed = method == "item/completed";
  if (c.tool == "spawnAgent") {
    for (const std::string& receiver : c.receiverThreadIds) {
      spawn(sender, receiver, codexAgentName("", receiver), c.prompt, c.model);
    }
    if (completed && c.status == "failed" && c.receiverThreadIds.empty()) {
      json::Value input = {{"action", c.tool}, {"prompt", c.prompt}};
      emit(sender, toolUseAndResult(state, c.id, "SubAgent", std::move(input), "Failed to spawn sub-agent", true));
    }
  } else {
    json::Value input = {{"action", c.tool}};
    if (!c.receiverThreadIds.empty()) input["agents"] = names(c.receiverThreadIds);
    if (!c.prompt.empty()) input["prompt"] = c.prompt;
    if (completed) {
      emit(sender, toolUseAndResult(state, c.id, "SubAgent", std::move(input),
                                    collabResultText(c.tool, c.status, c.agentsStates), c.status == "failed"));
    } else {
      emit(sender, {toolUse(state, c.id, "SubAgent", std::move(input))});
    }
  }
  if (!completed) return;
  for (const auto& [child, child_state] : c.agentsStates) {
    if (isFinalState(child_state.status)) finish(child, child_state.status, child_state.message);
  }
}

void codexSubagents::childEmits(const std::string& thread_id, const std::vector<codexEmit>& emits) {
  auto it = children_.find(thread_id);
  if (it == children_.end()) return;
  for (const codexEmit& e : emits) {
    if (e.Kind == codexEmitText) it->second.lastText = e.Text;
  }
  routeEmits(it->second.toolID, emits);
}

void codexSubagents::childTurnCompleted(const std::string& thread_id, const std::string& status,
                                        const std::string& error_message) {
  if (!error_message.empty()) {
    finish(thread_id, "failed", error_message);
  } else if (status == "failed" || status == "interrupted") {
    finish(thread_id, status, "");
  } else {
    finish(thread_id, "completed", "");
  }
}

void codexSubagents::finishAll(const std::string& status) {
  for (const auto& [thread_id, child] : children_) {
    if (!child.done) finish(thread_id, status, "");
  }
}

void codexSubagents::spawn(const std::string& sender, const std::string& thread_id, const std::string& name,
                           const std::string& prompt, const std::string& model) {
  if (thread_id.empty() || children_.contains(thread_id)) return;
  const std::string tool_id = codexToolID(thread_id);
  children_.emplace(thread_id, codexChild{.toolID = tool_id, .sender = sender, .name = name});
  json::Value input = {{"subagent_type", name}, {"description", prompt.empty() ? name : firstLine(prompt, 80)}};
  if (!prompt.empty()) input["prompt"] = prompt;
  if (!model.empty()) input["model"] = model;
  if (const std::string parent = parentToolID(sender); !parent.empty()) {
    route(parent, tagged(backendToolUseMessage(tool_id, "Agent", input), parent));
    return;
  }
  manager_.sendDirectToolUse(run_, tool_id, "Agent", input);
  route("", backendToolUseMessage(tool_id, "Agent", input));
}

void codexSubagents::finish(const std::string& thread_id, const std::string& status, const std::string& message) {
  auto it = children_.find(thread_id);
  if (it == children_.end() || it->second.done) return;
  codexChild& child = it->second;
  child.done = true;
  const bool is_error = status != "completed";
  const std::string& said = !child.lastText.empty() ? child.lastText : message;
  std::string text;
  if (is_error) {
    text = "Sub-agent " + child.name + " " + status;
    if (!said.empty()) text += ": " + said;
  } else {
    text = !said.empty() ? said : "Sub-agent " + child.name + " completed";
  }
  if (const std::string parent = parentToolID(child.sender); !parent.empty()) {
    route(parent, tagged(backendToolResultMessage(child.toolID, text, is_error), parent));
    return;
  }
  manager_.sendDirectToolResult(run_, child.toolID, text, is_error);
  route("", backendToolResultMessage(child.toolID, text, is_error));
}

void codexSubagents::emit(const std::string& sender, const std::vector<codexEmit>& emits) {
  if (const std::string parent = parentToolID(sender); !parent.empty()) {
    routeEmits(parent, emits);
    return;
  }
  manager_.applyCodexEmits(run_, emits);
}

void codexSubagents::routeEmits(const std::string& parent_tool_id, const std::vector<codexEmit>& emits) {
  for (const codexEmit& e : emits) {
    switch (e.Kind) {
      case codexEmitText:
        route(parent_tool_id, tagged(backendTextMessage(e.Text), parent_tool_id));
        break;
      case codexEmitThinking:
        route(parent_tool_id, tagged(backendThinkingMessage(e.Text), parent_tool_id));
        break;
      case codexEmitToolUse:
        route(parent_tool_id, tagged(backendToolUseMessage(e.ToolID, e.ToolName, e.ToolInput.get()), parent_tool_id));
        break;
      case codexEmitToolResult:
        route(parent_tool_id, tagged(backendToolResultMessage(e.ToolID, e.Text, e.IsError), parent_tool_id));
        break;
    }
  }
}

void codexSubagents::route(const std::string& parent_tool_id, const types::MessagePtr& message) {
  manager_.invokeSubagentCallback(run_.session->ID, parent_tool_id, message);
}

std::string codexSubagents::nameOf(const std::string& thread_id) const {
  auto it = children_.find(thread_id);
  return it != children_.end() ? it->second.name : codexAgentName("", thread_id);
}

std::vector<std::string> codexSubagents::names(const std::vector<std::string>& thread_ids) const {
  std::vector<std::string> out;
  out.reserve(thread_ids.size());
  for (const std::string& id : thread_ids) out.push_back(nameOf(id));
  return out;
}

std::string codexSubagents::parentToolID(const std::string& sender) const {
  auto it = children_.find(sender);
  return it != children_.end() ? it->second.toolID : "";
}

std::string codexSubagents::collabResultText(const std::string& tool, const std::string& status,
                                             const std::map<std::string, codexAgentState>& states) const {
  if (states.empty()) return tool + " " + status;
  std::string out;
  for (const auto& [thread_id, s] : states) {
    if (!out.empty()) out += '\n';
    out += nameOf(thread_id) + ": " + s.status;
    if (!s.message.empty()) out += " — " + s.message;
  }
  return out;
}

}  // namespace rezaza::server::agents
