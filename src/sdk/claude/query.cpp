#include "sdk/claude/query.h"

#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/executor.h"
#include "base/json.h"
#include "base/select.h"
#include "sdk/claude/control_json.h"
#include "sdk/claude/types/errors.h"
#include "sdk/claude/types/marshal.h"

namespace rezaza::sdk::claude {

Query::Query(const base::ContextPtr& ctx, std::shared_ptr<transport::Transport> transport,
             const types::ClaudeAgentOptions* options, std::shared_ptr<log::Logger> logger, Streaming streaming)
    : transport_(std::move(transport)),
      logger_(std::move(logger)),
      can_use_tool_(options ? options->CanUseTool : types::CanUseToolFunc()),
      hooks_(options ? options->Hooks : std::map<types::HookEvent, std::vector<types::HookMatcher>>()),
      agents_(options ? options->Agents : std::map<std::string, types::AgentDefinition>()),
      streaming_(streaming),
      messages_(std::make_shared<MessageQueue>(kQueryMessageQueueSize)) {
  auto [child, cancel] = base::WithCancel(ctx);
  ctx_ = std::move(child);
  cancel_ = std::move(cancel);
  ended_ = std::make_unique<ContextSignal>(ctx_);
}

Query::~Query() {
  stop_requested_.store(true);
  cancel_();
  loop_.Join();
}

std::shared_ptr<Query> NewQuery(const base::ContextPtr& ctx, std::shared_ptr<transport::Transport> transport,
                                const types::ClaudeAgentOptions* options, std::shared_ptr<log::Logger> logger,
                                Streaming streaming) {
  return std::make_shared<Query>(ctx, std::move(transport), options, std::move(logger), streaming);
}

base::Status Query::Start(const base::ContextPtr& /*ctx*/) {
  std::lock_guard lock(mu_);
  if (started_) return types::NewControlProtocolError("query already started");
  started_ = true;
  loop_ = base::Task([this] { messageLoop(); });
  return base::OkStatus();
}

base::Status Query::Stop(const base::ContextPtr& ctx) {
  if (stop_requested_.exchange(true)) return base::OkStatus();
  cancel_();
  bool started;
  {
    std::lock_guard lock(mu_);
    started = started_;
  }
  // A query that never started has no loop to wait for.
  if (!started) {
    // Nothing will ever read a reply: end the requests that wait and refuse new ones.
    failPendingRequests();
    closeMessages();
    return base::OkStatus();
  }
  auto done = loop_done_.Receive(ctx);
  if (!done && !base::IsChannelClosed(done.error())) return done.error();
  closeMessages();
  return waitForHandlers(ctx);
}

namespace {

// The query whose handler runs on this thread, if any.
thread_local const Query* current_handler_query = nullptr;

}  // namespace

bool Query::enterHandler() {
  std::lock_guard lock(mu_);
  if (handlers_closed_) return false;
  if (handlers_running_++ == 0) handlers_idle_ = std::make_shared<base::Channel<char>>(0);
  current_handler_query = this;
  return true;
}

void Query::leaveHandler() {
  current_handler_query = nullptr;
  std::lock_guard lock(mu_);
  if (--handlers_running_ == 0) handlers_idle_->Close();
}

base::Status Query::waitForHandlers(const base::ContextPtr& ctx) {
  std::shared_ptr<base::Channel<char>> idle;
  {
    std::lock_guard lock(mu_);
    handlers_closed_ = true;
    if (handlers_running_ == 0) return base::OkStatus();
    // A callback that stops its own query cannot wait for the end of the handlers, its own
    // among them; the others finish on their own.
    if (current_handler_query == this) return base::OkStatus();
    idle = handlers_idle_;
  }
  auto idled = idle->Receive(ctx);
  if (!idled && !base::IsChannelClosed(idled.error())) return idled.error();
  return base::OkStatus();
}

void Query::closeMessages() { messages_->Close(); }

// The loop's two waits, built once: for the next message of the CLI and for room in the
// client's queue, each together with the end of the query's context.
struct Query::LoopWaits {
  LoopWaits(transport::MessageQueue& in, MessageQueue& out, base::Channel<char>& wake) {
    received_case = receive.Receive(in, received);
    receive.Receive(wake, woke);
    sent_case = send.Send(out, outgoing);
    send.Receive(wake, woke);
  }
  std::optional<types::MessagePtr> received;
  types::MessagePtr outgoing;
  std::optional<char> woke;
  base::Select receive;
  base::Select send;
  int received_case = 0;
  int sent_case = 0;
};

void Query::messageLoop() {
  const std::shared_ptr<transport::MessageQueue> in = transport_->ReadMessages(ctx_);
  LoopWaits waits(*in, *messages_, ended_->wake());
  logger_->Debug("Message routing loop started");
  for (;;) {
    // What is already queued is taken without waiting; an ended context wins over it.
    std::optional<types::MessagePtr> msg;
    if (!ended_->ended()) msg = in->TryReceive();
    if (!msg) {
      const int fired = waits.receive.Wait();
      if (fired != waits.received_case) {
        if (stop_requested_.load()) {
          logger_->Debug("Message loop stopped: stop signal received");
        } else {
          logger_->Debug("Message loop stopped: context cancelled");
        }
        break;
      }
      if (!waits.received) {
        logger_->Debug("Message loop stopped: transport channel closed");
        break;
      }
      msg = std::move(waits.received);
      waits.received.reset();
    }
    if (auto routed = routeMessage(std::move(*msg), waits); !routed) {
      logger_->Warning("Message routing error: {}", routed.error().message());
    }
  }
  failPendingRequests();
  closeMessages();
  loop_done_.Close();
}

base::Status Query::routeMessage(types::MessagePtr msg, LoopWaits& waits) {
  const std::string& type = msg->GetMessageType();
  logger_->Debug("Routing message: type={}", type);
  if (type == "control_response") {
    const auto* sys = dynamic_cast<const types::SystemMessage*>(msg.get());
    if (!sys) return types::NewControlProtocolError("invalid control_response message type");
    return handleControlResponse(*sys);
  }
  if (type == "control_request") {
    logger_->Debug("Handling control request from CLI");
    const auto* sys = dynamic_cast<const types::SystemMessage*>(msg.get());
    if (!sys) return types::NewControlProtocolError("invalid control_request message type");
    // The handler keeps the query alive while it runs. The loop itself never holds a strong
    // reference: if it dropped the last one, the query would be destroyed on its own loop.
    // A permission question can wait a minute for the user, so handlers run on the pool
    // meant for blocking work, never on the shared one.
    bool posted = base::BlockingExecutor().Post([weak = weak_from_this(), msg, sys] {
      auto self = weak.lock();
      if (!self) return;
      if (!self->enterHandler()) {
        self->sendErrorResponse(sys->RequestID, "control request handler unavailable");
        return;
      }
      self->handleControlRequest(*sys);
      self->leaveHandler();
    });
    if (!posted) {
      // The process is shutting down: answer rather than leave the CLI waiting.
      sendErrorResponse(sys->RequestID, "control request handler unavailable");
    }
    return base::OkStatus();
  }
  if (messages_->TrySend(std::move(msg))) return base::OkStatus();
  // The reader is behind: wait for room, or for the end of the query.
  waits.outgoing = std::move(msg);
  const int fired = waits.send.Wait();
  waits.outgoing.reset();
  if (fired != waits.sent_case) return ctx_->Err();
  if (waits.send.Closed(fired)) return base::ChannelClosedError();
  return base::OkStatus();
}

base::Status Query::handleControlResponse(const types::SystemMessage& msg) {
  if (!msg.Response.is_object()) {
    return types::NewControlProtocolError("invalid control response format: response field is nil");
  }
  const types::Json& response = msg.Response.get();
  auto id = response.find("request_id");
  if (id == response.end() || !id->is_string()) {
    return types::NewControlProtocolError("missing request_id in control response");
  }
  std::shared_ptr<ReplySlot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = request_map_.find(id->get_ref<const std::string&>());
    // A late reply to a request that already gave up.
    if (it == request_map_.end()) return base::OkStatus();
    slot = std::move(it->second);
    request_map_.erase(it);
  }
  ResponseResult result;
  auto subtype = response.find("subtype");
  if (subtype != response.end() && subtype->is_string() && subtype->get_ref<const std::string&>() == "error") {
    std::string text;
    if (auto e = response.find("error"); e != response.end() && e->is_string()) text = e->get<std::string>();
    result.err = types::NewControlProtocolError(text.empty() ? "unknown control protocol error" : std::move(text));
  } else if (auto body = response.find("response"); body != response.end() && body->is_object()) {
    result.response = types::JsonValue(*body);
  }
  // The slot has room for exactly this one result.
  (void)slot->TrySend(std::move(result));
  return base::OkStatus();
}

void Query::failPendingRequests() {
  std::unordered_map<std::string, std::shared_ptr<ReplySlot>> pending;
  {
    std::lock_guard lock(mu_);
    loop_ended_ = true;
    pending.swap(request_map_);
  }
  for (auto& [id, slot] : pending) {
    (void)slot->TrySend(ResponseResult{.err = types::NewControlProtocolError(std::string(kLoopEndedMessage),
                                                                                transport_->GetError())});
  }
}

std::string Query::generateRequestID() { return fmt::format("req_{}", ++next_request_id_); }

base::Result<types::JsonValue> Query::sendControlRequest(const base::ContextPtr& ctx, types::Json request) {
  if (streaming_ != Streaming::kOn) {
    return types::NewControlProtocolError("control requests require streaming mode");
  }
  const std::string id = generateRequestID();
  auto slot = std::make_shared<ReplySlot>(1);
  {
    std::lock_guard lock(mu_);
    // Nothing can answer once the loop is gone.
    if (loop_ended_) {
      return types::NewControlProtocolError(std::string(kLoopEndedMessage), transport_->GetError());
    }
    request_map_.emplace(id, slot);
  }
  auto unregister = [&] {
    std::lock_guard lock(mu_);
    request_map_.erase(id);
  };
  auto line = MarshalControlRequest(id, std::move(request));
  if (!line) {
    unregister();
    return types::NewControlProtocolError("failed to marshal control request", line.error());
  }
  if (auto written = transport_->Write(ctx, *line); !written) {
    unregister();
    return types::NewControlProtocolError("failed to send control request", written.error());
  }
  auto reply = slot->Receive(ctx);
  if (!reply) {
    unregister();
    return reply.error();
  }
  if (reply->err) return *reply->err;
  return std::move(reply->response);
}

base::Result<types::JsonValue> Query::Initialize(const base::ContextPtr& ctx) {
  if (streaming_ != Streaming::kOn) return types::JsonValue();
  {
    std::lock_guard lock(mu_);
    if (initialized_) return initialize_result_;
  }
  logger_->Debug("Initializing control protocol...");
  types::Json request = types::Json::object();
  request["subtype"] = "initialize";
  types::Json hooks = types::Json::object();
  for (const auto& [event, matchers] : hooks_) {
    if (matchers.empty()) continue;
    types::Json list = types::Json::array();
    for (const auto& matcher : matchers) {
      types::Json ids = types::Json::array();
      for (const auto& callback : matcher.Hooks) ids.push_back(registerHookCallback(callback));
      types::Json entry = types::Json::object();
      entry["hookCallbackIds"] = std::move(ids);
      if (matcher.Matcher) entry["matcher"] = *matcher.Matcher;
      if (matcher.Timeout) entry["timeout"] = *matcher.Timeout;
      list.push_back(std::move(entry));
    }
    hooks[event] = std::move(list);
  }
  if (!hooks.empty()) request["hooks"] = std::move(hooks);
  if (!agents_.empty()) {
    types::Json agents = types::Json::object();
    for (const auto& [name, agent] : agents_) agents[name] = types::ToJson(agent);
    request["agents"] = std::move(agents);
  }
  auto response = sendControlRequest(ctx, std::move(request));
  if (!response) {
    if (ctx->Done()) {
      logger_->Debug("Control protocol initialization cancelled");
    } else {
      logger_->Error("Control protocol initialization failed: {}", response.error().message());
    }
    return types::NewControlProtocolError("initialization failed", response.error());
  }
  {
    std::lock_guard lock(mu_);
    initialized_ = true;
    initialize_result_ = *response;
  }
  logger_->Debug("Control protocol initialized successfully");
  return response;
}

std::string Query::registerHookCallback(types::HookCallbackFunc callback) {
  std::lock_guard lock(mu_);
  std::string id = fmt::format("hook_{}", ++next_hook_callback_id_);
  hook_callbacks_.emplace(id, std::move(callback));
  return id;
}

void Query::AddMCPServer(const std::string& name, std::shared_ptr<MCPServer> server) {
  std::lock_guard lock(mu_);
  mcp_servers_[name] = std::move(server);
}

namespace {

types::Json ControlRequest(const char* subtype) { return types::Json{{"subtype", subtype}}; }

}  // namespace

base::Status Query::SetModel(const base::ContextPtr& ctx, const std::string& model) {
  auto request = ControlRequest("set_model");
  request["model"] = model;
  RZ_TRY(sendControlRequest(ctx, std::move(request)));
  return base::OkStatus();
}

base::Status Query::Interrupt(const base::ContextPtr& ctx) {
  RZ_TRY(sendControlRequest(ctx, ControlRequest("interrupt")));
  return base::OkStatus();
}

base::Status Query::SetPermissionMode(const base::ContextPtr& ctx, const types::PermissionMode& mode) {
  auto request = ControlRequest("set_permission_mode");
  request["mode"] = mode;
  RZ_TRY(sendControlRequest(ctx, std::move(request)));
  return base::OkStatus();
}

base::Status Query::StopTask(const base::ContextPtr& ctx, const std::string& task_id) {
  auto request = ControlRequest("stop_task");
  request["task_id"] = task_id;
  RZ_TRY(sendControlRequest(ctx, std::move(request)));
  return base::OkStatus();
}

base::Status Query::RewindFiles(const base::ContextPtr& ctx, const std::string& user_message_id) {
  auto request = ControlRequest("rewind_files");
  request["user_message_id"] = user_message_id;
  RZ_TRY(sendControlRequest(ctx, std::move(request)));
  return base::OkStatus();
}

base::Status Query::ReconnectMcpServer(const base::ContextPtr& ctx, const std::string& server_name) {
  auto request = ControlRequest("mcp_reconnect");
  request["serverName"] = server_name;
  RZ_TRY(sendControlRequest(ctx, std::move(request)));
  return base::OkStatus();
}

base::Status Query::ToggleMcpServer(const base::ContextPtr& ctx, const std::string& server_name, bool enabled) {
  auto request = ControlRequest("mcp_toggle");
  request["serverName"] = server_name;
  request["enabled"] = enabled;
  RZ_TRY(sendControlRequest(ctx, std::move(request)));
  return base::OkStatus();
}

base::Result<types::JsonValue> Query::GetMcpStatus(const base::ContextPtr& ctx) {
  return sendControlRequest(ctx, ControlRequest("mcp_status"));
}

base::Result<types::JsonValue> Query::GetServerInfo(const base::ContextPtr& ctx) {
  return sendControlRequest(ctx, ControlRequest("get_server_info"));
}

base::Result<ContextUsageResponse> Query::GetContextUsage(const base::ContextPtr& ctx) {
  types::JsonValue response = RZ_TRY(sendControlRequest(ctx, ControlRequest("get_context_usage")));
  auto text = base::json::Marshal(response.get());
  if (!text) return types::NewControlProtocolError("failed to marshal context usage response", text.error());
  auto usage = DecodeContextUsageResponse(*text);
  if (!usage) return types::NewControlProtocolError("failed to unmarshal context usage response", usage.error());
  return usage;
}

}  // namespace rezaza::sdk::claude
