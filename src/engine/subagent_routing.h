// Subagent traffic: the messages an agent CLI streams for the subagents its agent launched
// (marked with the launching tool call's id) and its task events are kept out of the parent's
// chat. The session reader offers every message to the manager's subagent callback first;
// SubagentTrafficHandler is that callback's body: it drives each subagent's life in the
// front's subagent tracker (running, completed, failed), gives the subagent its output lines
// and sends each of its steps to the session's connections as a `subagent_message`.
//
// The front installs it with
//   manager.SetSubagentCallback([h](auto& id, auto& parent, auto& msg) { h->HandleSubagentTraffic(id, parent, msg); });
//
// Threads: the handler runs on the session readers' tasks, one message at a time per
// session; the tracker guards itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "base/time_value.h"
#include "sdk/claude/types/messages.h"

namespace rezaza::server::agents {

// A line longer than this many bytes without a blank is noise (an encoded blob).
inline constexpr std::size_t kNoiseLineBytes = 500;
// A subagent's tool result is cut to this many bytes (then "..." follows).
inline constexpr std::size_t kSubagentResultBytes = 300;
// The most lines of one tool result that reach the subagent's output.
inline constexpr std::size_t kSubagentResultLines = 8;

// What a task event says; IsTaskEvent false for any other message.
struct TaskEvent {
  std::string TaskID;
  std::string ToolUseID;
  std::string Status;
  std::string Summary;
  bool IsTaskEvent = false;
};


// The `subagent_message` payload.
struct SubagentMessageData {
  std::string SessionID;
  std::string AgentID;
  std::string AgentType;
  std::string Description;
  std::string MessageType;  // "text", "thinking", "tool_use", "tool_result"
  std::string Content;
  std::string ToolName;                 // left out when empty
  sdk::claude::types::JsonValue ToolInput;  // left out when absent or empty
  bool IsError = false;
  std::int64_t SequenceNum = 0;
  int NestingDepth = 0;
  base::Time Timestamp;
};
// The payload's JSON, keys in the documented order, "type" "subagent_message" first.
base::json::Value SubagentMessageJson(const SubagentMessageData& data);

// One line of a subagent's recent output.
struct OutputLine {
  std::string Text;
  bool IsError = false;
  bool operator==(const OutputLine&) const = default;
};

// The front's subagent tracker as subagent routing uses it.
class SubagentTracker {
 public:
  virtual ~SubagentTracker() = default;
  struct Agent {
    std::string AgentID;
    std::string SubagentType;
    std::string Description;
    std::string Status;  // "running", "completed", "failed"
    double Progress = 0;  // 1.0 once completed
  };
  // Registers a new agent as "running", or fills in the empty fields of a known one.
  virtual void RegisterSubagent(const std::string& agent_id, const std::string& type, const std::string& description,
                                const std::string& parent_agent_id, bool background, const std::string& session_id) = 0;
  virtual std::optional<Agent> GetAgent(const std::string& agent_id) = 0;
  virtual void AddOutputLines(const std::string& agent_id, const std::vector<OutputLine>& lines) = 0;
  virtual void CompleteAgent(const std::string& agent_id, const std::string& final_output) = 0;
  virtual void FailAgent(const std::string& agent_id, const std::string& error) = 0;
  virtual int Depth(const std::string& agent_id) = 0;
  virtual std::int64_t NextSequence(const std::string& agent_id) = 0;
  virtual void BindTask(const std::string& agent_id, const std::string& task_id) = 0;
  virtual std::string AgentForTask(const std::string& task_id) = 0;
  // Writes (or buffers) a ready-made message for the session's connections.
  virtual void Broadcast(const std::string& session_id, const base::json::Value& message) = 0;
};

class SubagentTrafficHandler {
 public:
  // `tracker` may be null: subagent traffic is then consumed and produces nothing.
  explicit SubagentTrafficHandler(std::shared_ptr<SubagentTracker> tracker) : tracker_(std::move(tracker)) {}

  // Every message a session reader reads: a subagent's (non-empty parent tool-use id), a
  // task event, or the parent's own.
  void HandleSubagentTraffic(const std::string& session_id, const std::string& parent_tool_use_id,
                             const sdk::claude::types::MessagePtr& message);
  // An "AgentOutputTool" call of an assistant message (the message builder hands each one
  // over): logs which subagent it asks about. Changes nothing.
  void HandleAgentOutputToolUse(const sdk::claude::types::ToolUseBlock& block, const std::string& session_id);

 private:
  void observeParentMessage(const std::string& session_id, const sdk::claude::types::Message& message);
  void handleSubagentMessage(const std::string& session_id, const std::string& agent_id,
                             const sdk::claude::types::Message& message);
  void handleTaskEvent(const TaskEvent& event);
  void handleToolResult(const sdk::claude::types::ToolResultBlock& block);
  void finishSubagent(const std::string& agent_id, const std::string& status, const std::string& summary);
  void bindLaunch(const sdk::claude::types::UserMessage& message, const sdk::claude::types::ToolResultBlock& block);
  void broadcast(SubagentMessageData data);

  std::shared_ptr<SubagentTracker> tracker_;
};

// The task event a message carries.
TaskEvent parseTaskEvent(const sdk::claude::types::Message& message);
// Whether a trimmed output line is noise (system reminders, command caveats, SVG markup,
// long blobs).
bool isNoiseLine(std::string_view line);
// Whether a tool result announces a subagent launched to run in the background.
bool isBackgroundAgentLaunchResult(std::string_view text);
// The text of a tool result's content.
std::string toolResultText(const sdk::claude::types::JsonValue& content);
// The CLI's id of a background agent that a tool result announces, or "".
std::string launchTaskID(const sdk::claude::types::UserMessage& message,
                         const sdk::claude::types::ToolResultBlock& block);
// The output lines of a subagent's tool result text (already cut): "RESULT_START", at most
// kSubagentResultLines lines, "... (N more lines)" when raw lines follow the last one taken,
// "RESULT_END".
std::vector<OutputLine> toolResultOutputLines(std::string_view text, bool is_error);

}  // namespace rezaza::server::agents
