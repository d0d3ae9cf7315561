// What the prompt road and the session reader share with their neighbours: the blocks of a
// structured prompt, the seams of the backends and helpers that other parts of the program
// provide (the Codex and direct-provider paths, the skill injector, loop mode and automatic
// hand-off), and the road's small pure decisions.
//
// Threads: implementations of the seams are called from any thread (the caller's task or a
// session reader) with no lock of the session manager held.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "base/result.h"
#include "sdk/codex/codex.h"
#include "workspacetrust/checker.h"

namespace rezaza::server::agents {

class AgentSession;
class SessionManager;

// The source of an image block.
struct ImageSource {
  std::string Type;       // "type": the source kind ("base64")
  std::string MediaType;  // "media_type"
  std::string Data;       // "data": the base64 image bytes
};

// One block of a structured prompt: "text" or "image". Stored as the JSON array of its blocks
// with the keys "type", "text" (left out when empty) and "source" (left out when absent).
struct ContentBlock {
  std::string Type;                   // "type"
  std::string Text;                   // "text", omitempty
  std::optional<ImageSource> Source;  // "source", omitempty
};

// The JSON array of `blocks` as it is stored; the encoder's error for text JSON cannot hold.
base::Result<std::string> MarshalContentBlocks(const std::vector<ContentBlock>& blocks);
// One block as the CLI receives it: "type" always; "text" (also when empty) for a text block;
// "source" with "type", "media_type" and "data" for an image block that has one.
base::json::Value ContentBlockForCLI(const ContentBlock& block);

// One input of a Codex turn: Type "text" (Text) or "local_image" (Path).
using CodexInput = sdk::codex::UserInput;

// The paths of a prompt that leave the Claude Code CLI: Codex's app server and a direct
// provider (the session manager's own sendPromptDirect).
class PromptBackends {
 public:
  virtual ~PromptBackends() = default;
  // Takes the prompt over on the Codex app-server path; `cleanup` (may be empty) runs when
  // the inputs are no longer needed.
  virtual base::Status SendPromptCodexInputs(const std::shared_ptr<AgentSession>& session,
                                             std::vector<CodexInput> inputs, std::function<void()> cleanup,
                                             std::int64_t sequence) = 0;
  // Turns structured blocks into Codex inputs and their clean-up.
  virtual base::Result<std::pair<std::vector<CodexInput>, std::function<void()>>> CodexInputsFromContent(
      const std::vector<ContentBlock>& blocks) = 0;
  // Takes the prompt over on the direct-provider path.
  virtual base::Status SendPromptDirect(const std::shared_ptr<AgentSession>& session, const std::string& prompt,
                                        std::int64_t sequence) = 0;
  // Model switching's share of the Claude path: the transcript put in front of the first
  // prompt after a switch ("" for none), and the record of what that prompt replayed.
  virtual std::string HistoryReplayPrefix(const std::shared_ptr<AgentSession>& /*session*/, std::int64_t /*sequence*/) {
    return "";
  }
  virtual void CaptureModelSwitchContext(const std::shared_ptr<AgentSession>& /*session*/, std::int64_t /*sequence*/,
                                         const std::string& /*replayed*/, std::string_view /*format*/) {}
};

// The backends of `manager` itself: the direct-provider path and the Codex run
// (sendPromptCodexInputs, codex_app.h) run on it; structured prompts become Codex inputs
// through codexInputsFromContent (codex_provider.h); no replay prefix and no record of what a
// prompt sent. `manager` must outlive them.
std::shared_ptr<PromptBackends> EnginePromptBackends(SessionManager& manager);

// Puts the "## Active Skills" section of the listed skills (ids or names) into a system
// prompt. Returns the prompt and the names of the skills it put in.
class SkillInjector {
 public:
  virtual ~SkillInjector() = default;
  virtual base::Result<std::pair<std::string, std::vector<std::string>>> InjectSkillsIntoPrompt(
      const std::vector<std::string>& skills, std::string prompt) = 0;
};

// Loop mode and automatic hand-off, consulted by the prompt road and at the end of a turn.
// Each may be empty (then nothing happens).
struct AutomationHooks {
  std::function<void(const std::shared_ptr<AgentSession>&)> resetLoopState;
  // The turn's error, or none.
  std::function<void(const std::shared_ptr<AgentSession>&, std::optional<std::string>)> loopAfterTurn;
  std::function<void(const std::shared_ptr<AgentSession>&)> checkAutoHandoff;
  // The user's stop of a session's loop.
  std::function<base::Status(const std::shared_ptr<AgentSession>&)> stopLoop;
};

// The refusal of a sandboxed session whose model would run on the direct-provider path.
inline constexpr std::string_view kSandboxDirectRefusal =
    "sandboxed mode is only available for Claude and Codex sessions: this provider runs its tools in Rezaza's own "
    "process, which has no sandbox — start an unsandboxed session to use it";

// The provider, trimmed, is "codex" in any case; or, with no provider, the model name
// contains "codex" in any case.
bool isCodexProvider(std::string_view provider, std::string_view model);
// The chat notice for a folder whose own Claude configuration is not loaded: one text for a
// configuration that changed since it was trusted, one for a folder never trusted.
std::string workspaceTrustNotice(workspacetrust::Status status, const workspacetrust::Inventory* inventory);
// The notice for an agent CLI that retries its provider, from the retry message's data.
std::string providerRetryNotice(std::string_view provider, const base::json::Value& data);

}  // namespace rezaza::server::agents
