// Sign-in flows run from the web interface instead of a terminal. For the Claude Code CLI
// the CLI's own `auth login` runs as a child whose output gives the sign-in address and a
// prompt for a code, which SubmitCode passes to its standard input. For the Codex CLI an
// app-server begins an account login and reports its end in a notification. At most one
// flow per runtime exists at a time; the interface polls it with Get.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agentruntime/claude_login_proc.h"
#include "agentruntime/codex_app.h"
#include "agentruntime/detector.h"
#include "base/context.h"
#include "base/result.h"
#include "base/time_value.h"

namespace rezaza::agentruntime {

namespace flow_state {
inline constexpr std::string_view kStarting = "starting";
inline constexpr std::string_view kWaiting = "waiting";
inline constexpr std::string_view kSucceeded = "succeeded";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kTimedOut = "timed_out";
}  // namespace flow_state

// True for the finished states: succeeded, failed, cancelled, timed_out.
bool Done(std::string_view state);

// One login as the interface sees it.
struct Flow {
  std::string ID;       // 24 lower-case hex digits
  std::string Runtime;  // "claude" or "codex"
  std::string Mode;     // "browser" or "console" (claude), "browser" or "device" (codex)
  std::string State;    // one of flow_state
  std::string AuthURL;
  bool BrowserOpened = false;
  bool AcceptsCode = false;
  std::string UserCode;
  std::string VerificationURL;
  std::string Message;
  base::Time StartedAt;
  base::Time UpdatedAt;
  base::Time ExpiresAt;
};
void to_json(nlohmann::ordered_json& j, const Flow& flow);

// The error texts callers map to their answers.
inline constexpr std::string_view kErrUnknownRuntime = "unknown runtime";
inline constexpr std::string_view kErrUnsupportedMode = "unsupported login mode";
inline constexpr std::string_view kErrNotInstalled = "the CLI is not installed";
inline constexpr std::string_view kErrNoLogin = "no login in progress";
inline constexpr std::string_view kErrNoCode = "this login does not accept a code";
inline constexpr std::string_view kErrInvalidCode = "invalid code";

inline constexpr std::chrono::minutes kLoginTimeout{10};

// Starts an initialised app-server client for a Codex login.
using CodexAppStarter =
    std::function<base::Result<std::unique_ptr<CodexApp>>(const base::ContextPtr& ctx, const std::string& path)>;

struct LoginManagerOptions {
  std::shared_ptr<agentruntime::Detector> detector;  // locates the CLIs; invalidated when a flow ends
  std::chrono::milliseconds timeout = kLoginTimeout;  // lifetime of a flow
  ClaudeLoginStarter start_claude;
  CodexAppStarter start_codex;
};

// Threading: safe from any thread. mu_ is never held while writing to a process, waiting
// for one or calling the app-server. Each flow has one task of its own (the Claude output
// reader or the Codex waiter), joined when the flow is replaced and by the destructor.
class LoginManager {
 public:
  explicit LoginManager(LoginManagerOptions options);
  // Ends every flow and waits for their tasks.
  ~LoginManager();
  LoginManager(const LoginManager&) = delete;
  LoginManager& operator=(const LoginManager&) = delete;

  // What Start gives: the flow as it is once the CLI waits for the user, or an error with
  // an empty flow (the texts above) or with the failed flow (the start's own error).
  struct Started {
    Flow flow;
    base::Status status;
  };
  // Starts a flow (an empty mode means "browser") after cancelling the runtime's current
  // one (waiting up to 3 s for it to finish).
  Started Start(std::string_view runtime, std::string_view mode);
  // A copy of the runtime's latest flow, finished or not.
  std::optional<Flow> Get(std::string_view runtime) const;
  // Ends the runtime's flow and returns it once it has finished, or as it is after 3 s.
  std::optional<Flow> Cancel(std::string_view runtime);
  // Writes `code` and a line feed to a Claude login that asked for a code.
  base::Status SubmitCode(std::string_view runtime, std::string_view code);
  // Ends every flow without waiting (they finish as "failed").
  void Close();

 private:
  struct FlowRun;
  struct Worker;

  void update(FlowRun& run, const std::function<void(Flow&)>& change);
  void end(FlowRun& run, bool signed_in, const std::string& text);
  base::Status runClaude(const std::shared_ptr<FlowRun>& run, const std::string& path);
  base::Status runCodex(const std::shared_ptr<FlowRun>& run, const std::string& path);
  // Runs `fn` on a task of its own; finished tasks are joined on the way.
  void spawn(std::function<void()> fn);
  void claudeOutput(const std::shared_ptr<FlowRun>& run, const std::shared_ptr<ClaudeProc>& proc);
  void codexWait(const std::shared_ptr<FlowRun>& run, const std::shared_ptr<CodexApp>& app,
                 const std::string& login_id);

  const LoginManagerOptions options_;

  mutable std::mutex mu_;  // Guards the map and every FlowRun's flow, proc and cancel_by.
  std::map<std::string, std::shared_ptr<FlowRun>, std::less<>> flows_;
  std::vector<Worker> workers_;  // one per flow whose task may still run
};

// The real manager over `detector`: 10 minute flows, StartClaudeLogin, and StartCodexApp
// over `launch`.
std::unique_ptr<LoginManager> NewLoginManager(std::shared_ptr<Detector> detector, CodexAppLauncher launch);

// 12 bytes of the secure random source as 24 lower-case hex digits.
base::Result<std::string> NewFlowID();

}  // namespace rezaza::agentruntime
