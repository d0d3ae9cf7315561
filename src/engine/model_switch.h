// Moving a live session to another provider or model: the names of the ways a session runs
// and of the history modes, the texts of the switch notices, the plain-text transcript that
// carries a conversation into a backend that cannot resume it, and the record of what a
// switch carried over.
//
// The operations themselves are the session manager's (session_model_switch.cpp,
// model_switch.cpp, model_switch_context.cpp); the functions here are pure.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/prompt_road.h"

namespace rezaza::server::agents {

class SessionManager;

// How a session runs: the Claude Code CLI, the Codex app server, or a chat-completion
// service driven in this process.
using ExecutionPath = std::string_view;
inline constexpr ExecutionPath kPathClaudeSDK = "claude-sdk";
inline constexpr ExecutionPath kPathCodex = "codex";
inline constexpr ExecutionPath kPathDirect = "direct";

// How the conversation crosses a switch.
inline constexpr std::string_view kHistoryNone = "none";          // nothing carried over
inline constexpr std::string_view kHistoryReplayed = "replayed";  // a transcript ahead of the next prompt
inline constexpr std::string_view kHistoryResumed = "resumed";    // the backend continues its own conversation
inline constexpr std::string_view kHistoryRebuilt = "rebuilt";    // rebuilt from the stored rows on every prompt

// The byte budget of a replayed transcript.
inline constexpr std::size_t kTranscriptBudgetBytes = 60000;
// Cuts of a tool call's input and result inside a transcript entry, in bytes.
inline constexpr std::size_t kTranscriptToolInputBytes = 300;
inline constexpr std::size_t kTranscriptToolResultBytes = 500;

// The notice of a switch's reply: "Switched to <provider>/<model>" with the mode's ending.
std::string switchMessage(std::string_view provider, std::string_view model, std::string_view mode);

// Flattens a stored content: a JSON array of content blocks gives its trimmed non-empty texts
// and "[image attached]" per image, joined by "\n"; content that does not read as such, or
// yields nothing, comes back unchanged.
std::string flattenContentBlocks(std::string_view content);

// One transcript entry of a stored row ("" for none): "[user] ", "[system] " or
// "[assistant] " and the flattened, trimmed body; an assistant row adds its tool calls
// ("[assistant tool_use] <name> <input JSON>", input cut to 300 bytes) and their results
// ("[tool_result] <text>", cut to 500 bytes), each cut on a character boundary and marked
// with "…". An opening or closing conversation_history tag inside the entry is written with
// "&lt;", so a stored text cannot end the frame the entries are carried in.
std::string formatTranscriptEntry(std::string_view role, std::string_view content, std::string_view tool_uses,
                                  bool has_tool_uses);

// What a switch carried into the new backend, as the model-switch context route answers it.
struct ModelSwitchContext {
  std::int64_t OmittedRecords = 0;  // "omitted_records", left out when 0
  std::string HistoryMode;          // "history_mode"
  std::string Status;               // "status": sent, preview, pending, resumed, empty, superseded, unavailable
  std::string Context;              // "context", left out when empty
  std::string Format;               // "format": "text" or "json"
};
// The route's JSON form, keys in that order.
base::json::Value ModelSwitchContextJSON(const ModelSwitchContext& context);

// The prompt backends of a running program over `manager`: the replay prefix and the record
// of what a prompt sent come from the manager's stored conversation; the direct-provider
// path and the Codex run run on the manager. `manager` must outlive the backends' use (the
// manager holds them itself once installed with SetPromptBackends).
std::shared_ptr<PromptBackends> NewSessionPromptBackends(SessionManager& manager);

}  // namespace rezaza::server::agents
