// What detection and the Codex sign-in need of a Codex app-server client, as a small seam:
// the program's JSON-RPC client of `codex app-server` is adapted to CodexApp by whoever
// builds the detector and the login manager (a CodexAppLauncher), and tests put a fake in.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentruntime/status.h"
#include "base/context.h"
#include "base/result.h"

namespace rezaza::agentruntime {

// A notification the app-server sent; `params` is its raw JSON text ("" when absent).
struct AppNotification {
  std::string method;
  std::string params;
};

// A started app-server client. Call, Notify and NextEvent may run on different threads at
// once; Close ends the child and may run while the others wait (they then fail or end).
class CodexApp {
 public:
  virtual ~CodexApp() = default;
  // Sends a request whose parameters are the JSON text `params` and waits for its answer
  // until `ctx` ends. With `result`, the answer's `result` member is stored there as JSON
  // text. Errors: the server's error answer, the context's error, the client's end.
  virtual base::Status Call(const base::ContextPtr& ctx, std::string_view method, std::string_view params,
                            std::string* result) = 0;
  virtual base::Status Notify(std::string_view method, std::string_view params) = 0;
  // The next notification in arrival order; nullopt once the notification queue has ended
  // or `ctx` has ended (the caller tells the two apart by ctx->Done()).
  virtual std::optional<AppNotification> NextEvent(const base::ContextPtr& ctx) = 0;
  virtual void Close() = 0;
};

// Starts `codex app-server` at `path` with the environment `env` and working folder `dir`;
// the child lives until `ctx` ends or the client is closed.
using CodexAppLauncher = std::function<base::Result<std::unique_ptr<CodexApp>>(
    const base::ContextPtr& ctx, const std::string& path, const std::vector<std::string>& env,
    const std::string& dir)>;

// Starts and initialises an app-server: the launch with CliEnv() in HomeDir(), then the
// "initialize" request with this program's client information and the "initialized"
// notification. A failure of either closes the client and is returned.
base::Result<std::unique_ptr<CodexApp>> StartCodexApp(const base::ContextPtr& ctx, const std::string& path,
                                                      const CodexAppLauncher& launch);

// The account of the signed-in user: StartCodexApp, then "account/read" without a token
// refresh; nothing when the server reports no account. The client is closed in every case.
base::Result<std::optional<CodexAccount>> ReadCodexAccount(const base::ContextPtr& ctx, const std::string& path,
                                                           const CodexAppLauncher& launch);

}  // namespace rezaza::agentruntime
