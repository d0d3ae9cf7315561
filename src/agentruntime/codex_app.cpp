/*
 * Starts a codex app-server client, takes it through its opening handshake, and reads the
 * signed-in account over it. StartCodexApp hands back only a client that has passed both handshake
 * steps; ReadCodexAccount uses such a client for a single request and closes it before looking at
 * the reply.
 */
#include "agentruntime/codex_app.h"

#include <nlohmann/json.hpp>

#include "agentruntime/cli_env.h"
#include "base/json.h"
#include "base/json_codec.h"
#include "base/try.h"

namespace rezaza::agentruntime {
namespace {

constexpr std::string_view kInitializeParams = R"({"clientInfo":{"name":"rezaza","version":"1.0"}})";
constexpr std::string_view kAccountReadParams = R"({"refreshToken":false})";

struct AccountJson {
  static constexpr std::string_view kJsonTypeName = "agentruntime.CodexAccount";
  std::string type;
  std::string email;
  std::string planType;
};

void DecodeJson(base::json::ObjectDecoder& d, AccountJson& a) {
  d.Field("type", a.type).Field("email", a.email).Field("planType", a.planType);
}

struct AccountReadJson {
  static constexpr std::string_view kJsonTypeName = "agentruntime.accountRead";
  std::optional<AccountJson> account;
};

void DecodeJson(base::json::ObjectDecoder& d, AccountReadJson& r) { d.Field("account", r.account); }

}  // namespace

base::Result<std::unique_ptr<CodexApp>> StartCodexApp(const base::ContextPtr& ctx, const std::string& path,
                                                      const CodexAppLauncher& launch) {
  // Calling an empty std::function would throw, so a missing launcher becomes an ordinary error.
  if (!launch) return base::Error("codex app-server client is not available");
  std::unique_ptr<CodexApp> app = RZ_TRY(launch(ctx, path, CliEnv(), HomeDir()));
  base::Status ready = app->Call(ctx, "initialize", kInitializeParams, nullptr);
  // The notification goes out only after initialize has succeeded; a failure of either step ends
  // in the same close below.
  if (ready) ready = app->Notify("initialized", "{}");
  if (!ready) {
    app->Close();
    return ready.error();
  }
  return app;
}

base::Result<std::optional<CodexAccount>> ReadCodexAccount(const base::ContextPtr& ctx, const std::string& path,
                                                           const CodexAppLauncher& launch) {
  std::unique_ptr<CodexApp> app = RZ_TRY(StartCodexApp(ctx, path, launch));
  std::string result;
  base::Status called = app->Call(ctx, "account/read", kAccountReadParams, &result);
  // Closing comes before the status is checked, so a failed call closes the client too. The reply
  // is in `result` by then.
  app->Close();
  RZ_TRY(called);
  auto decoded = RZ_TRY(base::json::DecodeText<AccountReadJson>(result));
  // A reply without an account is a success with an empty optional, which callers can tell apart
  // from an error.
  if (!decoded.account) return std::optional<CodexAccount>();
  return std::optional<CodexAccount>(CodexAccount{
      .Type = decoded.account->type, .Email = decoded.account->email, .PlanType = decoded.account->planType});
}

}  // namespace rezaza::agentruntime
