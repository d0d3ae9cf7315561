#include "engine/subagent_routing.h"

#include <cctype>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/time_text.h"
#include "engine/agent_session.h"
#include "logging/logger.h"
#include "logging/plain_log.h"
#include "engine/session_manager.h"
#include "engine/tool_input_summary.h"

namespace rezaza::server::agents {

namespace {

namespace types = sdk::claude::types;

std::string_view subTrim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(first, last - first + 1);
}

std::vector<std::string_view> subSplitLines(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string subLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The text value of `key` in a JSON object, "" when absent or not a text.
std::string subTextOf(const types::Json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(std::string(key));
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

bool subTerminalStatus(std::string_view status) {
  return status == "completed" || status == "failed" || status == "killed" || status == "stopped";
}

bool launchesSubagent(std::string_view tool) { return tool == "Task" || tool == "Agent"; }

}  // namespace

TaskEvent parseTaskEvent(const types::Message& message) {
  TaskEvent e;
  if (const auto* started = dynamic_cast<const types::TaskStartedMessage*>(&message)) {
    e.TaskID = started->TaskID;
  } else if (const auto* progress = dynamic_cast<const types::TaskProgressMessage*>(&message)) {
    e.TaskID = progress->TaskID;
  } else if (const auto* updated = dynamic_cast<const types::TaskUpdatedMessage*>(&message)) {
    e.TaskID = updated->TaskID;
    if (subTerminalStatus(updated->Status)) e.Status = updated->Status;
  } else if (const auto* note = dynamic_cast<const types::TaskNotificationMessage*>(&message)) {
    e.TaskID = note->TaskID;
    e.ToolUseID = subTextOf(note->Data.get(), "tool_use_id");
    e.Status = note->Status;
    e.Summary = note->Error.value_or("");
  } else if (const auto* m = dynamic_cast<const types::SystemMessage*>(&message)) {
    if (m->Subtype != "background_tasks_changed" && !m->Subtype.starts_with("task_")) return e;
    const auto& data = m->Data.get();
    e.TaskID = subTextOf(data, "task_id");
    e.ToolUseID = subTextOf(data, "tool_use_id");
    if (m->Subtype == "task_updated") {
      if (data.is_object()) {
        if (auto patch = data.find("patch"); patch != data.end()) {
          if (std::string status = subTextOf(*patch, "status"); subTerminalStatus(status)) e.Status = std::move(status);
        }
      }
    } else if (m->Subtype == "task_notification") {
      e.Status = subTextOf(data, "status");
      e.Summary = subTextOf(data, "summary");
    }
  } else {
    return e;
  }
  e.IsTaskEvent = true;
  return e;
}

bool isNoiseLine(std::string_view line) {
  for (std::string_view prefix : {"<system-reminder>", "</system-reminder>", "<system", "</system", "<command-",
                                  "</command-", "<svg ", "<path ", "<polyline "}) {
    if (line.starts_with(prefix)) return true;
  }
  if (line.find("<local-command-caveat>") != std::string_view::npos ||
      line.find("</local-command-caveat>") != std::string_view::npos) {
    return true;
  }
  return line.size() > kNoiseLineBytes && line.find(' ') == std::string_view::npos;
}

bool isBackgroundAgentLaunchResult(std::string_view text) {
  const std::string t = subLower(text);
  if (t.find("async agent launched") != std::string::npos) return true;
  if (t.find("agent is working in the background") != std::string::npos) return true;
  return t.find("output_file:") != std::string::npos && t.find("agentid:") != std::string::npos;
}

std::string toolResultText(const types::JsonValue& content) {
  if (!content.has_value()) return "";
  const types::Json& v = content.get();
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array()) {
    std::string out;
    for (const auto& item : v) {
      const std::string text = subTextOf(item, "text");
      if (text.empty()) continue;
      if (!out.empty()) out += '\n';
      out += text;
    }
    return out;
  }
  return v.dump();
}

std::string launchTaskID(const types::UserMessage& message, const types::ToolResultBlock& block) {
  if (std::string id = subTextOf(message.ToolUseResult.get(), "agentId"); !id.empty()) return id;
  const std::string text = toolResultText(block.Content);
  if (!isBackgroundAgentLaunchResult(text)) return "";
  // "agentId:\s*([A-Za-z0-9_-]+)", case-sensitive: the first occurrence followed by an id.
  constexpr std::string_view kKey = "agentId:";
  for (std::size_t at = text.find(kKey); at != std::string::npos; at = text.find(kKey, at + 1)) {
    std::size_t i = at + kKey.size();
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t start = i;
    while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_' || text[i] == '-')) {
      ++i;
    }
    if (i > start) return text.substr(start, i - start);
  }
  return "";
}

std::vector<OutputLine> toolResultOutputLines(std::string_view text, bool is_error) {
  std::vector<OutputLine> out;
  out.push_back({"RESULT_START", false});
  const auto raw = subSplitLines(text);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const std::string_view line = subTrim(raw[i]);
    if (line.empty() || isNoiseLine(line)) continue;
    out.push_back({std::string(line), is_error});
    if (++kept == kSubagentResultLines) {
      if (const std::size_t more = raw.size() - (i + 1); more > 0) {
        out.push_back({fmt::format("... ({} more lines)", more), false});
      }
      break;
    }
  }
  out.push_back({"RESULT_END", false});
  return out;
}

base::json::Value SubagentMessageJson(const SubagentMessageData& d) {
  base::json::Value v = base::json::Value::object();
  v["type"] = "subagent_message";
  v["session_id"] = d.SessionID;
  v["agent_id"] = d.AgentID;
  v["agent_type"] = d.AgentType;
  v["description"] = d.Description;
  v["message_type"] = d.MessageType;
  v["content"] = d.Content;
  if (!d.ToolName.empty()) v["tool_name"] = d.ToolName;
  if (!d.ToolInput.empty()) v["tool_input"] = d.ToolInput.get();
  v["is_error"] = d.IsError;
  v["sequence_num"] = d.SequenceNum;
  v["nesting_depth"] = d.NestingDepth;
  v["timestamp"] = base::FormatRFC3339Nano(d.Timestamp);
  return v;
}

// ---- The handler ----

void SubagentTrafficHandler::HandleSubagentTraffic(const std::string& session_id,
                                                   const std::string& parent_tool_use_id,
                                                   const types::MessagePtr& message) {
  if (!tracker_ || !message) return;
  if (!parent_tool_use_id.empty()) {
    handleSubagentMessage(session_id, parent_tool_use_id, *message);
    return;
  }
  if (TaskEvent event = parseTaskEvent(*message); event.IsTaskEvent) {
    handleTaskEvent(event);
    return;
  }
  observeParentMessage(session_id, *message);
}

void SubagentTrafficHandler::HandleAgentOutputToolUse(const types::ToolUseBlock& block, const std::string&) {
  if (!tracker_) return;
  const std::string agent_id = subTextOf(block.Input.get(), "agentId");
  if (agent_id.empty()) {
    logging::PlainLog("AgentOutputTool used but no agentId provided");
    return;
  }
  if (auto agent = tracker_->GetAgent(agent_id)) {
    logging::PlainLogf("📤 AgentOutputTool checking agent: id={}, status={}, progress={:.1f}%", agent_id, agent->Status,
                       agent->Progress * 100);
  } else {
    logging::PlainLogf("AgentOutputTool querying unknown agent: {}", agent_id);
  }
}

void SubagentTrafficHandler::observeParentMessage(const std::string& session_id, const types::Message& message) {
  if (const auto* assistant = dynamic_cast<const types::AssistantMessage*>(&message)) {
    for (const auto& block : assistant->Content) {
      const auto* use = dynamic_cast<const types::ToolUseBlock*>(block.get());
      if (use == nullptr || !launchesSubagent(use->Name)) continue;
      const types::Json& input = use->Input.get();
      bool background = false;
      if (input.is_object()) {
        if (auto it = input.find("run_in_background"); it != input.end() && it->is_boolean()) background = *it;
      }
      const std::string type = subTextOf(input, "subagent_type");
      const std::string description = subTextOf(input, "description");
      logging::PlainLogf("{} agent detected: id={}, type={}, desc={}", background ? "🤖 Background" : "🤖 Foreground",
                         use->ID, type, description);
      tracker_->RegisterSubagent(use->ID, type, description, "", background, session_id);
    }
    return;
  }
  const auto* user = dynamic_cast<const types::UserMessage*>(&message);
  if (user == nullptr) return;
  const auto* blocks = std::get_if<types::ContentBlocks>(&user->Content);
  if (blocks == nullptr) return;
  for (const auto& block : *blocks) {
    const auto* result = dynamic_cast<const types::ToolResultBlock*>(block.get());
    if (result == nullptr || !tracker_->GetAgent(result->ToolUseID)) continue;
    bindLaunch(*user, *result);
    handleToolResult(*result);
  }
}

void SubagentTrafficHandler::bindLaunch(const types::UserMessage& message, const types::ToolResultBlock& block) {
  if (std::string task = launchTaskID(message, block); !task.empty()) tracker_->BindTask(block.ToolUseID, task);
}

void SubagentTrafficHandler::handleToolResult(const types::ToolResultBlock& block) {
  auto agent = tracker_->GetAgent(block.ToolUseID);
  if (!agent || agent->Status != "running") return;
  const std::string text = toolResultText(block.Content);
  logging::PlainLogf("🔍 handleToolResult: agentID={}, hasOutput={}, outputLen={}", block.ToolUseID, !text.empty(),
                     text.size());
  if (block.IsError.value_or(false)) {
    logging::PlainLogf("❌ Subagent tool result (error): id={}", block.ToolUseID);
    tracker_->FailAgent(block.ToolUseID, text);
  } else if (isBackgroundAgentLaunchResult(text)) {
    logging::PlainLogf("🚀 Background agent launch detected (not completing): id={}", block.ToolUseID);
    tracker_->AddOutputLines(block.ToolUseID, {{"Running in the background", false}});
  } else {
    logging::PlainLogf("✅ Subagent tool result (success): id={}", block.ToolUseID);
    if (!text.empty()) tracker_->AddOutputLines(block.ToolUseID, {{text, false}});
    tracker_->CompleteAgent(block.ToolUseID, text);
  }
}

void SubagentTrafficHandler::handleTaskEvent(const TaskEvent& event) {
  if (event.Status.empty()) return;
  std::string agent = event.ToolUseID;
  if (agent.empty()) agent = tracker_->AgentForTask(event.TaskID);
  if (agent.empty()) {
    logging::Debug("Task {} finished ({}) but is not a tracked agent", event.TaskID, event.Status);
    return;
  }
  finishSubagent(agent, event.Status, event.Summary);
}

void SubagentTrafficHandler::finishSubagent(const std::string& agent_id, const std::string& status,
                                            const std::string& summary) {
  auto agent = tracker_->GetAgent(agent_id);
  if (!agent || agent->Status != "running") return;
  if (status == "completed") {
    tracker_->CompleteAgent(agent_id, summary);
    return;
  }
  tracker_->FailAgent(agent_id, summary.empty() ? "Agent " + status : "Agent " + status + ": " + summary);
}

void SubagentTrafficHandler::broadcast(SubagentMessageData data) {
  data.Timestamp = base::Time::Now();
  tracker_->Broadcast(data.SessionID, SubagentMessageJson(data));
}

void SubagentTrafficHandler::handleSubagentMessage(const std::string& session_id, const std::string& agent_id,
                                                   const types::Message& message) {
  auto agent = tracker_->GetAgent(agent_id);
  if (!agent) {
    tracker_->RegisterSubagent(agent_id, "", "", "", false, session_id);
    agent = tracker_->GetAgent(agent_id);
  }
  const std::string type = agent ? agent->SubagentType : "";
  const std::string description = agent ? agent->Description : "";
  const int depth = tracker_->Depth(agent_id);
  std::vector<OutputLine> lines;
  auto event = [&](std::string kind) {
    SubagentMessageData d;
    d.SessionID = session_id;
    d.AgentID = agent_id;
    d.AgentType = type;
    d.Description = description;
    d.MessageType = std::move(kind);
    d.NestingDepth = depth;
    return d;
  };

  if (const auto* assistant = dynamic_cast<const types::AssistantMessage*>(&message)) {
    for (const auto& block : assistant->Content) {
      if (const auto* text = dynamic_cast<const types::TextBlock*>(block.get())) {
        if (text->Text.empty()) continue;
        for (std::string_view raw : subSplitLines(text->Text)) {
          const std::string_view line = subTrim(raw);
          if (!line.empty() && !isNoiseLine(line)) lines.push_back({std::string(line), false});
        }
        auto d = event("text");
        d.Content = text->Text;
        d.SequenceNum = tracker_->NextSequence(agent_id);
        broadcast(std::move(d));
      } else if (const auto* think = dynamic_cast<const types::ThinkingBlock*>(block.get())) {
        if (think->Thinking.empty()) continue;
        auto d = event("thinking");
        d.Content = think->Thinking;
        d.SequenceNum = tracker_->NextSequence(agent_id);
        broadcast(std::move(d));
      } else if (const auto* use = dynamic_cast<const types::ToolUseBlock*>(block.get())) {
        const types::Json& input = use->Input.get();
        if (launchesSubagent(use->Name)) {
          bool background = false;
          if (input.is_object()) {
            if (auto it = input.find("run_in_background"); it != input.end() && it->is_boolean()) background = *it;
          }
          tracker_->RegisterSubagent(use->ID, subTextOf(input, "subagent_type"), subTextOf(input, "description"), agent_id,
                                     background, session_id);
        } else {
          const std::string summary = internal::toolInputSummary(input);
          lines.push_back({summary.empty() ? "TOOL:" + use->Name : "TOOL:" + use->Name + ": " + summary, false});
        }
        auto d = event("tool_use");
        d.ToolName = use->Name;
        d.ToolInput = use->Input;
        d.SequenceNum = tracker_->NextSequence(agent_id);
        broadcast(std::move(d));
      }
    }
  } else if (const auto* user = dynamic_cast<const types::UserMessage*>(&message)) {
    if (const auto* blocks = std::get_if<types::ContentBlocks>(&user->Content)) {
      for (const auto& block : *blocks) {
        const auto* result = dynamic_cast<const types::ToolResultBlock*>(block.get());
        if (result == nullptr) continue;
        if (tracker_->GetAgent(result->ToolUseID)) {
          bindLaunch(*user, *result);
          handleToolResult(*result);
          continue;
        }
        std::string text = toolResultText(result->Content);
        if (text.empty()) continue;
        if (text.size() > kSubagentResultBytes) text = text.substr(0, kSubagentResultBytes) + "...";
        const bool is_error = result->IsError.value_or(false);
        for (auto& line : toolResultOutputLines(text, is_error)) lines.push_back(std::move(line));
        auto d = event("tool_result");
        d.Content = text;
        d.IsError = is_error;
        d.SequenceNum = tracker_->NextSequence(agent_id);
        broadcast(std::move(d));
      }
    }
  }
  if (!lines.empty()) tracker_->AddOutputLines(agent_id, lines);
}

// ---- The manager's side ----

bool SessionManager::routeSubagentTraffic(const std::shared_ptr<AgentSession>& session, const types::MessagePtr& message) {
  std::string parent;
  if (const auto* a = dynamic_cast<const types::AssistantMessage*>(message.get())) {
    parent = a->ParentToolUseID.value_or("");
  } else if (const auto* u = dynamic_cast<const types::UserMessage*>(message.get())) {
    parent = u->ParentToolUseID.value_or("");
  }
  const bool task_event = parseTaskEvent(*message).IsTaskEvent;
  if (!parent.empty() && observeWorkspaceMessage(session, message, WorkspaceLook::kLater)) {
    observeSessionWorkspaceLater(session, "");
  }
  invokeSubagentCallback(session->ID, parent, message);
  return task_event || !parent.empty();
}

void SessionManager::invokeSubagentCallback(const std::string& session_id, const std::string& parent_tool_use_id,
                                            const types::MessagePtr& message) {
  std::shared_ptr<const SubagentTrafficCallback> callback;
  {
    std::shared_lock lock(subagent_callback_mu_);
    callback = subagent_callback_;
  }
  if (!callback) return;
  try {
    (*callback)(session_id, parent_tool_use_id, message);
  } catch (const std::exception& e) {
    logging::Error("subagent traffic callback failed: {}", e.what());
  }
}

}  // namespace rezaza::server::agents
