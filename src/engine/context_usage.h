// How full a session's context window is, when the live agent CLI cannot say: read from the
// conversation transcript that the Claude Code CLI writes under ~/.claude/projects, from the
// end of the file, and the context window of the model by its name. The live answer is
// SessionManager::GetContextUsage (context_usage_live.cpp).
//
// Threads: everything here is safe from any thread. The transcript path cache has one
// process-wide lock, held only to read or write one entry, never during a search or a read.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace rezaza::server::agents {

// The transcript is read backwards in pieces of this size.
inline constexpr std::size_t kTranscriptChunkBytes = 64 * 1024;
// A failed transcript search is not repeated within this time.
inline constexpr std::chrono::seconds kTranscriptMissTTL{30};
// Most bytes of one transcript line put together from pieces; a longer line is skipped.
inline constexpr std::size_t kTranscriptMaxLineBytes = 64 * 1024 * 1024;

// The usage of the last assistant message of a transcript.
struct JSONLUsageData {
  std::string Model;
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
  std::int64_t CacheCreation = 0;
  std::int64_t CacheRead = 0;
  std::int64_t ContextWindow = 0;
  std::int64_t TotalTokens = 0;  // input + cache creation + cache read; output not counted
};

// The kind of the no-client error; HasKind finds it through wrapping.
inline constexpr std::string_view kNoClaudeConnectionKind = "NoClaudeConnection";
// "session has no active Claude connection": the session's agent CLI is not running.
base::Error NoClaudeConnectionError();
bool IsNoClaudeConnection(const base::Error& err);

// The usage of the last assistant line of the transcript of agent CLI session `claude_id`,
// looked for first in the folder named after `working_directory`, then in every project
// folder. Errors: "no Claude session ID available", "could not find conversation JSONL:
// <cause>", "could not open JSONL file: <cause>", "could not stat JSONL file: <cause>",
// "error reading JSONL: <cause>", "no assistant messages with usage data found".
base::Result<JSONLUsageData> GetContextUsageFromJSONL(std::string_view claude_id, std::string_view working_directory);

namespace internal {
// The transcript's path from the cache, else from a search (a miss is cached for 30 s).
base::Result<std::string> cachedConversationJSONL(std::string_view claude_id, std::string_view working_directory);
void forgetConversationJSONL(std::string_view claude_id);
base::Result<std::string> findConversationJSONL(std::string_view claude_id, std::string_view working_directory);
base::Result<JSONLUsageData> parseLastUsageFromJSONL(const std::string& path);
std::optional<JSONLUsageData> parseUsageLine(std::string_view line);
std::int64_t getModelContextWindow(std::string_view model);
// Replaces the clock of the miss cache (tests).
void setTranscriptCacheClockForTesting(std::chrono::steady_clock::time_point (*now)());
}  // namespace internal

}  // namespace rezaza::server::agents
