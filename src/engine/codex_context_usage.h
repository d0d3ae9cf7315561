// How full a Codex session's context window is, when no run reports it: the Codex CLI keeps
// every thread in a rollout file (JSON Lines, "rollout-<time>-<thread id>.jsonl" below the
// "sessions" or "archived_sessions" folder of its home), whose `token_count` events carry
// the tokens in the context after the last request and the model's window. The session
// manager's getCodexContextUsage (codex_context_usage.cpp) finds the file by the session's
// thread id.
//
// Threads: pure apart from reading files; any thread may call them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/claude/control_types.h"

namespace rezaza::server::agents {

// The longest rollout line read; a longer one between the end and the last token count
// gives no answer for that file.
inline constexpr std::size_t kCodexRolloutMaxLineBytes = std::size_t{16} << 20;
// The piece read from a rollout's end at a time; doubled while one line does not fit.
inline constexpr std::size_t kCodexRolloutChunkBytes = std::size_t{64} << 10;

// The answer of the last `token_count` event of the file (an "event_msg" line whose payload
// type is "token_count" and whose `info` is not null; lines that do not decode are passed
// over): `model`, the last request's `total_tokens`, the `model_context_window` and their
// percentage, or none when either count is not above 0. None too when the file cannot be
// opened or read, when it holds no such event, and when a line longer than
// kCodexRolloutMaxLineBytes stands after the last one. The file is read from its end back
// to that event.
std::optional<sdk::claude::ContextUsageResponse> readCodexContextUsage(const std::string& path,
                                                                       std::string_view model);

// The rollout files that may hold thread `thread_id` below the Codex home `codex_home`, in
// the order they are tried: for "sessions" and then "archived_sessions", the matches three
// folder levels below it and then those directly in it, each search in lexical order.
// Empty for a thread id that is not a UUID (only a UUID is ever put into a pattern).
std::vector<std::string> codexRolloutCandidates(const std::string& codex_home, std::string_view thread_id);

// $CODEX_HOME when it is not empty, else ".codex" in the user's home folder; "" when the
// home folder cannot be determined.
std::string codexHomeDir();

}  // namespace rezaza::server::agents
