#include "sdk/claude/turn.h"

#include <atomic>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/try.h"
#include "sdk/claude/transport/find_cli.h"
#include "sdk/claude/transport/subprocess_cli_transport.h"

namespace rezaza::sdk::claude {
namespace {

bool IsResult(const types::MessagePtr& msg) {
  return msg->GetMessageType() == "result" && dynamic_cast<const types::ResultMessage*>(msg.get()) != nullptr;
}

// Set once the context ends, so that a busy forwarder tests a flag instead of the
// context's lock for every message.
class EndedFlag {
 public:
  explicit EndedFlag(const base::ContextPtr& ctx) : ctx_(ctx), ended_(std::make_shared<std::atomic<bool>>(false)) {
    id_ = ctx_->OnDone([ended = ended_] { ended->store(true, std::memory_order_release); });
  }
  ~EndedFlag() { ctx_->RemoveCallback(id_); }
  EndedFlag(const EndedFlag&) = delete;
  EndedFlag& operator=(const EndedFlag&) = delete;

  bool ended() const { return ended_->load(std::memory_order_acquire); }

 private:
  base::ContextPtr ctx_;
  std::shared_ptr<std::atomic<bool>> ended_;
  base::Context::CallbackId id_ = 0;
};

}  // namespace

base::Result<std::string> MarshalUserMessage(const types::JsonValue& content, std::string_view session_id) {
  types::Json message = types::Json::object();
  message["content"] = content.get();
  message["role"] = "user";
  types::Json line = types::Json::object();
  line["message"] = std::move(message);
  line["parent_tool_use_id"] = nullptr;
  line["session_id"] = std::string(session_id);
  line["type"] = "user";
  return base::json::Marshal(line);
}

base::Result<std::shared_ptr<transport::Transport>> NewCLITransport(
    const std::shared_ptr<types::ClaudeAgentOptions>& options, std::shared_ptr<log::Logger> logger) {
  std::string cli_path;
  if (options->CLIPath) {
    cli_path = *options->CLIPath;
  } else {
    cli_path = RZ_TRY(transport::FindCLI());
  }
  return std::shared_ptr<transport::Transport>(transport::NewSubprocessCLITransport(
      std::move(cli_path), options->CWD.value_or(""), options->Env, std::move(logger), options->Resume.value_or(""),
      options));
}

void ForwardTurn(const base::ContextPtr& ctx, MessageQueue& from, MessageQueue& to) {
  EndedFlag flag(ctx);
  for (;;) {
    if (flag.ended()) return;
    std::optional<types::MessagePtr> msg = from.TryReceive();
    if (!msg) {
      auto next = from.Receive(ctx);
      if (!next) return;
      msg = std::move(*next);
    }
    const bool last = IsResult(*msg);
    if (!to.TrySend(std::move(*msg)) && !to.Send(ctx, std::move(*msg))) return;
    if (last) return;
  }
}

}  // namespace rezaza::sdk::claude
