// The two flow bodies and the tasks that carry a flow to its end.
#include <nlohmann/json.hpp>

#include "agentruntime/login_flow_run.h"
#include "agentruntime/login_manager.h"
#include "agentruntime/login_output.h"
#include "agentruntime/probe_text.h"
#include "base/json.h"
#include "base/json_codec.h"

namespace rezaza::agentruntime {
namespace {

constexpr std::size_t kOutputPiece = 4096;
// Output past this is read and dropped: the whole text is parsed again after every piece.
constexpr std::size_t kMaxLoginOutput = 64 * 1024;
// Bounds only the wait for the answer that starts a Codex login; the sign-in itself may take as
// long as the flow's context allows.
constexpr auto kLoginStartTimeout = std::chrono::seconds(30);
constexpr auto kLoginCancelTimeout = std::chrono::seconds(2);

constexpr std::string_view kBrowserWait = "Waiting for you to finish signing in in the browser…";
constexpr std::string_view kDeviceWait = "Open the verification page and enter the code…";
constexpr std::string_view kCodexNoSignIn = "The Codex login ended without signing in.";
constexpr std::string_view kLoginFailed = "Login failed: ";

struct LoginStartJson {
  static constexpr std::string_view kJsonTypeName = "agentruntime.loginStart";
  std::string type;
  std::string loginId;
  std::string authUrl;
  std::string verificationUrl;
  std::string userCode;
};

void DecodeJson(base::json::ObjectDecoder& d, LoginStartJson& r) {
  d.Field("type", r.type)
      .Field("loginId", r.loginId)
      .Field("authUrl", r.authUrl)
      .Field("verificationUrl", r.verificationUrl)
      .Field("userCode", r.userCode);
}

std::string jsonObject(std::string_view key, std::string_view value) {
  base::json::Value v = base::json::Value::object();
  v[std::string(key)] = std::string(value);
  return base::json::Dump(v);
}

}  // namespace

// Starts the child and returns as soon as its reader task is running. An error return means no
// task was spawned, so Start has to mark the flow as failed; after success claudeOutput ends it.
base::Status LoginManager::runClaude(const std::shared_ptr<FlowRun>& run, const std::string& path) {
  const std::vector<std::string> args = {"auth", "login", run->flow.Mode == "console" ? "--console" : "--claudeai"};
  if (!options_.start_claude) return base::Error("no way to start the Claude login");
  auto proc = options_.start_claude(run->ctx, path, args);
  if (!proc) return proc.error();
  {
    // SubmitCode reads run->proc under the same lock, possibly while this login is still starting.
    std::lock_guard lock(mu_);
    run->proc = *proc;
  }
  update(*run, [](Flow& f) {
    f.State = std::string(flow_state::kWaiting);
    f.BrowserOpened = true;
    f.Message = std::string(kBrowserWait);
  });
  // The task holds its own references to the run and the process, so both live on when a newer
  // login replaces this one in flows_.
  spawn([this, run, p = *proc] { claudeOutput(run, p); });
  return base::OkStatus();
}

void LoginManager::claudeOutput(const std::shared_ptr<FlowRun>& run, const std::shared_ptr<ClaudeProc>& proc) {
  std::string collected;
  char buf[kOutputPiece];
  for (;;) {
    auto n = proc->Read(buf, sizeof buf);
    // A read error and the end of the output are treated alike; the exit status below tells how
    // the login went.
    if (!n || *n == 0) break;
    // Keeps reading without storing, since a child whose output is no longer drained could stall.
    // The test comes before the append, so the text can pass the limit by less than one piece:
    // 65535 stored bytes plus 4096 make 69631.
    if (collected.size() >= kMaxLoginOutput) continue;
    collected.append(buf, *n);
    const ClaudeLoginOutput parsed = ParseClaudeLoginOutput(collected);
    update(*run, [&](Flow& f) {
      // Fields are only ever set here, so a later parse that finds no address does not wipe the
      // one already shown.
      if (!parsed.auth_url.empty()) f.AuthURL = parsed.auth_url;
      if (parsed.accepts_code) f.AcceptsCode = true;
    });
  }
  const base::Status exited = proc->Wait();
  proc->CloseStdin();
  std::string text = LastLine(collected);
  if (text.empty() && !exited) text = "claude auth login exited: " + ShortErr(exited.error());
  // A clean exit after the context has ended does not count as a sign-in; end then reports the
  // cancellation or the timeout.
  const bool signed_in = exited.ok() && !run->ctx->Done();
  // The last line may already carry the prefix that is added again below; removing it keeps the
  // message from reading "Login failed: Login failed: …".
  if (std::string_view(text).starts_with(kLoginFailed)) text.erase(0, kLoginFailed.size());
  end(*run, signed_in, std::string(kLoginFailed) + text);
}

// Asks the app-server to begin a login and leaves the waiting to codexWait. Until that task is
// spawned this method must close the client itself on each error path; afterwards the task does
// so.
base::Status LoginManager::runCodex(const std::shared_ptr<FlowRun>& run, const std::string& path) {
  if (!options_.start_codex) return base::Error("no way to start the Codex app-server");
  auto started = options_.start_codex(run->ctx, path);
  if (!started) return started.error();
  std::shared_ptr<CodexApp> app = std::move(*started);
  const std::string type = run->flow.Mode == "device" ? "chatgptDeviceCode" : "chatgpt";
  std::string result;
  auto [call_ctx, cancel_call] = base::WithTimeout(run->ctx, kLoginStartTimeout);
  base::Status called = app->Call(call_ctx, "account/login/start", jsonObject("type", type), &result);
  cancel_call();
  if (!called) {
    app->Close();
    return called.error();
  }
  auto login = base::json::DecodeText<LoginStartJson>(result);
  if (!login) {
    app->Close();
    return login.error();
  }
  // The id is needed twice later: to match the completion notification and to cancel the login.
  if (login->loginId.empty()) {
    app->Close();
    return base::Error("codex app-server did not return a login id");
  }
  update(*run, [&](Flow& f) {
    f.State = std::string(flow_state::kWaiting);
    // An address that is not https is left out, so the user is not sent to it; the flow still goes
    // on.
    if (login->authUrl.starts_with("https://")) f.AuthURL = login->authUrl;
    if (login->verificationUrl.starts_with("https://")) f.VerificationURL = login->verificationUrl;
    f.UserCode = login->userCode;
    f.Message = std::string(f.Mode == "device" ? kDeviceWait : kBrowserWait);
  });
  spawn([this, run, app, id = login->loginId] { codexWait(run, app, id); });
  return base::OkStatus();
}

// Waits for the one notification that settles this login, then closes the client and ends the
// flow. The loop leaves in three ways: the flow's context ended, the notifications ended, or a
// matching completion arrived.
void LoginManager::codexWait(const std::shared_ptr<FlowRun>& run, const std::shared_ptr<CodexApp>& app,
                             const std::string& login_id) {
  bool signed_in = false;
  std::string text;
  for (;;) {
    std::optional<AppNotification> event = app->NextEvent(run->ctx);
    // Checked before the event itself, because NextEvent also returns nothing when the context
    // ends. An event that arrives together with that end is dropped.
    if (run->ctx->Done()) {
      // The app-server ends with the flow's context, so this reaches it only when written
      // before that; the flow ends the same either way.
      auto [cancel_ctx, cancel] = base::WithTimeout(base::Background(), kLoginCancelTimeout);
      (void)app->Call(cancel_ctx, "account/login/cancel", jsonObject("loginId", login_id), nullptr);
      cancel();
      text = std::string(kCodexNoSignIn);
      break;
    }
    if (!event) {
      text = "codex app-server exited before the login finished.";
      break;
    }
    if (event->method != "account/login/completed") continue;
    const LoginCompleted done = ParseCodexLoginCompleted(event->params);
    // A completion without an id is taken as this login's; one that names another id is skipped
    // and the wait goes on.
    if (!done.decoded || (!done.login_id.empty() && done.login_id != login_id)) continue;
    signed_in = done.success;
    // The second text also covers a success, where end ignores it and writes its own message.
    text = !signed_in && !done.error.empty() ? std::string(kLoginFailed) + done.error : std::string(kCodexNoSignIn);
    break;
  }
  app->Close();
  end(*run, signed_in, text);
}

}  // namespace rezaza::agentruntime
