// The Codex run: how a Codex session's prompts are carried out. One run per session at a
// time starts `codex app-server` (codexapp::Client), opens or resumes the session's Codex
// thread and starts turns on it; every notification about the thread becomes the session's
// ordinary messages through the item mapping (codex_items.h), the sub-agent tracker
// (codex_subagents.h) and the emitters of other backends. A prompt that arrives while a run
// still accepts is handed to that run: it steers the running turn, or starts a new turn on
// the same thread when none runs. The session manager's entries are
// sendPromptCodexInputs, runCodexApp and rememberCodexThread (codex_app.cpp).
//
// Threads: submissions come from the prompt road on any thread; the run itself works on a
// task of the session manager. The session's codex_turn_mu guards its codex_run and, of the
// run, `accepting` and `pending`; it is taken before the manager's lock, never after it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "engine/prompt_road.h"

namespace rezaza::server::agents {

// Every request to the app server waits at most this long for its answer.
inline constexpr auto kCodexRequestTimeout = std::chrono::seconds(30);
// Codex runs of the whole manager whose task has not ended (one per session at a time, plus
// the runs that wait for their session's previous one). A prompt past it is refused with
// this text followed by the bound.
inline constexpr std::size_t kMaxCodexRuns = 64;
inline constexpr std::string_view kTooManyCodexRuns = "too many Codex runs at once";
// The name of the model provider entry a run configures when it has a key of its own, and
// the variable that entry reads the key from.
inline constexpr std::string_view kCodexProviderName = "rezaza_openai";
inline constexpr std::string_view kCodexKeyVariable = "REZAZA_CODEX_API_KEY";

// One prompt handed to a run: its inputs and what to run once they are no longer needed
// (for instance removing the temporary image files).
struct codexSubmission {
  std::vector<CodexInput> inputs;
  std::function<void()> cleanup;  // never empty
};

// One run of a session (created by sendPromptCodexInputs, held by the session).
struct CodexRun {
  // The session's context when the run was made; its end (interrupt, session end) ends the
  // run and its app server.
  base::ContextPtr ctx;
  // Guarded by the session's codex_turn_mu: whether the run takes further submissions, and
  // the submissions not yet handed to the app server.
  bool accepting = true;
  std::vector<codexSubmission> pending;
  // Signalled without waiting when a submission is added; one signal is enough.
  base::Channel<char> wake{1};
  // Closed once the run task has finished all its work.
  base::Channel<char> done{0};
};

// True when `err` is an error answer of the app server whose message, in lower case,
// contains "no active turn".
bool codexNoActiveTurn(const base::Error& err);

// A turn's `input` list: {"type":"localImage","path"} for a "local_image" input, else
// {"type":"text","text"}.
base::json::Value codexInputJSON(const std::vector<CodexInput>& inputs);

// What a thread's `config` is built from, beside the own-tools override.
struct CodexThreadConfigParts {
  std::string api_key;       // the resolved key; empty: no provider entry of our own
  std::string base_url;      // the launch's base URL (after the credentials were applied)
  std::string effort;        // codexReasoningEffort, "" for none
  bool sandboxed = false;
  std::string home;          // the user's home folder ("" when unknown)
  std::string working_dir;   // the run's working folder
};
// The thread's `config` object: the own-tools override `tools` ({"mcp_servers": ...}; anything
// but an object counts as none), then either the provider entry
// "rezaza_openai" (a key: its base URL, else the public API root; env_key
// REZAZA_CODEX_API_KEY, wire_api "responses") or `openai_base_url` (a base URL without a
// key), `model_reasoning_effort`, and for a sandboxed session every entry of the Codex
// sandbox profile.
base::json::Value codexThreadConfig(base::json::Value tools, const CodexThreadConfigParts& parts);

}  // namespace rezaza::server::agents
