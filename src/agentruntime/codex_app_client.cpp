/*
 * Adapts codexapp::Client to the CodexApp interface. The launcher starts a client and hands it to
 * a ClientApp, which owns it from then on. Requests and notifications have their parameter text
 * parsed before the client sees them, and an answer goes back to the caller as JSON text.
 */
#include "agentruntime/codex_app_client.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "codexapp/client.h"

namespace rezaza::agentruntime {
namespace {

// Parameters arrive as JSON text; an empty text is no parameters (null).
base::Result<nlohmann::ordered_json> parseParams(std::string_view params) {
  if (params.empty()) return nlohmann::ordered_json(nullptr);
  // With exceptions off, bad text yields a discarded value instead of a throw, so it can be
  // returned as an ordinary error.
  auto parsed = nlohmann::ordered_json::parse(params, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return base::Error("codex app-server: parameters are not valid JSON");
  return parsed;
}

class ClientApp final : public CodexApp {
 public:
  explicit ClientApp(std::unique_ptr<codexapp::Client> client) : client_(std::move(client)) {}
  // Dropping the adapter ends the client too; after an explicit Close this is a second call on it.
  ~ClientApp() override { client_->Close(); }

  base::Status Call(const base::ContextPtr& ctx, std::string_view method, std::string_view params,
                    std::string* result) override {
    auto p = parseParams(params);
    if (!p) return p.error();
    nlohmann::ordered_json answer;
    // Without a result pointer no answer is asked for; on an error *result stays as the caller
    // left it.
    if (auto st = client_->Call(ctx, method, *p, result != nullptr ? &answer : nullptr); !st.ok()) return st;
    if (result != nullptr) *result = answer.dump();
    return base::OkStatus();
  }

  base::Status Notify(std::string_view method, std::string_view params) override {
    auto p = parseParams(params);
    if (!p) return p.error();
    return client_->Notify(method, *p);
  }

  std::optional<AppNotification> NextEvent(const base::ContextPtr& ctx) override {
    auto message = client_->Events().Receive(ctx);
    if (!message) return std::nullopt;
    return AppNotification{.method = message->Method, .params = message->Params.bytes()};
  }

  void Close() override { client_->Close(); }

 private:
  std::unique_ptr<codexapp::Client> client_;
};

}  // namespace

CodexAppLauncher CodexAppClientLauncher() {
  return [](const base::ContextPtr& ctx, const std::string& path, const std::vector<std::string>& env,
            const std::string& dir) -> base::Result<std::unique_ptr<CodexApp>> {
    auto client = codexapp::Client::Start(ctx, path, env, dir);
    if (!client) return client.error();
    return std::unique_ptr<CodexApp>(std::make_unique<ClientApp>(std::move(*client)));
  };
}

}  // namespace rezaza::agentruntime
