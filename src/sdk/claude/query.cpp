#include "sdk/claude/query.h"

#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/executor.h"
#include "base/json.h"
#include "base/select.h"
#include "base/try.h"
#include "sdk/claude/control_json.h"
#include "sdk/claude/transport/message_feed.h"
#include "sdk/claude/types/errors.h"
#include "sdk/claude/types/marshal.h"

namespace rezaza::sdk::claude {
namespace {

// Marks an error that is the CLI's own refusal of a request.
struct CLIRefusal {};
// Marks an error of a request that could not be written to the CLI.
struct NotSent {};

// The query whose handler runs on this thread, if any.
thread_local const Query* current_handler_query = nullptr;

}  // namespace

Query::Query(PassKey, const base::ContextPtr& ctx, std::shared_ptr<transport::Transport> transport,
             const types::ClaudeAgentOptions* options, std::shared_ptr<log::Logger> logger, Streaming streaming)
    : transport_(std::move(transport)),
      logger_(std::move(logger)),
      turn_(std::make_shared<MessageQueue>(kTurnQueueSize)),
      can_use_tool_(options ? options->CanUseTool : types::CanUseToolFunc()),
      hooks_(options ? options->Hooks : std::map<types::HookEvent, std::vector<types::HookMatcher>>()),
      agents_(options ? options->Agents : std::map<std::string, types::AgentDefinition>()),
      streaming_(streaming) {
  auto [child, cancel] = base::WithCancel(ctx);
  ctx_ = std::move(child);
  cancel_ = std::move(cancel);
  ended_ = std::make_unique<ContextSignal>(ctx_);
}

Query::~Query() {
  stop_requested_.store(true);
  ctx_->RemoveCallback(ctx_watch_);
  cancel_();
  strand_.Close();
  base::ContextPtr watched;
  base::Context::CallbackId watch = 0;
  {
    std::lock_guard lock(turn_mu_);
    watched = std::move(turn_ctx_);
    watch = std::exchange(turn_watch_, 0);
  }
  if (watched) watched->RemoveCallback(watch);
}

std::shared_ptr<Query> NewQuery(const base::ContextPtr& ctx, std::shared_ptr<transport::Transport> transport,
                                const types::ClaudeAgentOptions* options, std::shared_ptr<log::Logger> logger,
                                Streaming streaming) {
  auto query = std::make_shared<Query>(Query::PassKey(), ctx, transport, options, std::move(logger), streaming);
  transport->SetMessageSink(query);
  // The end of the query's context ends its turns and its waiting requests.
  query->ctx_watch_ = query->ctx_->OnDone([weak = std::weak_ptr<Query>(query)] {
    auto self = weak.lock();
    if (!self) return;
    if (!self->stop_requested_.load()) self->logger_->Debug("Message loop stopped: context cancelled");
    self->End();
  });
  return query;
}

base::Status Query::Start(const base::ContextPtr& /*ctx*/) {
  std::lock_guard lock(mu_);
  if (started_) return types::NewControlProtocolError("query already started");
  started_ = true;
  logger_->Debug("Message routing loop started");
  return base::OkStatus();
}

base::Status Query::Stop(const base::ContextPtr& ctx) {
  if (stop_requested_.exchange(true)) {
    // Another Stop runs (or ran): wait for it, unless this is one of the handlers it waits for.
    if (current_handler_query == this || strand_.RunningInThisThread()) return base::OkStatus();
    auto done = stop_done_.Receive(ctx);
    if (!done && !base::IsChannelClosed(done.error())) return done.error();
    return base::OkStatus();
  }
  logger_->Debug("Message loop stopped: stop signal received");
  cancel_();
  ended_flag_.store(true, std::memory_order_release);
  failPendingRequests();
  closeTurns();
  // Hooks and MCP messages: none runs once this returns (from inside one, it returns at once).
  strand_.Close();
  base::Status waited = waitForHandlers(ctx);
  if (waited) stop_done_.Close();
  return waited;
}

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

// ---- The transport's side ----------------------------------------------------------------

bool Query::Offer(types::MessagePtr& msg, std::size_t behind) {
  if (transport::IsControlMessage(*msg)) {
    routeControl(std::move(msg));
    return true;
  }
  return deliver(msg, std::chrono::milliseconds(0), behind);
}

bool Query::OfferFor(types::MessagePtr& msg, std::chrono::milliseconds timeout) {
  if (transport::IsControlMessage(*msg)) {
    routeControl(std::move(msg));
    return true;
  }
  return deliver(msg, timeout, 0);
}

void Query::ControlEnded() {
  logger_->Debug("Message loop stopped: transport channel closed");
  failPendingRequests();
  (void)output_done_.Close();
}

void Query::End() {
  ended_flag_.store(true, std::memory_order_release);
  failPendingRequests();
  closeTurns();
  (void)output_done_.Close();
}

void Query::routeControl(types::MessagePtr msg) {
  const std::string& type = msg->GetMessageType();
  logger_->Debug("Routing message: type={}", type);
  auto sys = std::dynamic_pointer_cast<const types::SystemMessage>(msg);
  if (type == "control_response") {
    base::Status routed = sys ? handleControlResponse(*sys)
                              : base::Status(types::NewControlProtocolError("invalid control_response message type"));
    if (!routed) logger_->Warning("Message routing error: {}", routed.error().message());
    return;
  }
  if (type == "control_cancel_request") {
    if (sys) cancelRequest(sys->RequestID);
    return;
  }
  if (type != "control_request") {
    logger_->Warning("Message routing error: unsupported control message type {}", type);
    return;
  }
  logger_->Debug("Handling control request from CLI");
  if (!sys) {
    logger_->Warning("Message routing error: {}", "invalid control_request message type");
    return;
  }
  std::string subtype;
  if (sys->Request.is_object()) {
    if (auto it = sys->Request.get().find("subtype"); it != sys->Request.get().end() && it->is_string()) {
      subtype = it->get<std::string>();
    }
  }
  runHandler(sys, subtype == "can_use_tool");
}

void Query::runHandler(const std::shared_ptr<const types::SystemMessage>& msg, bool waits_for_person) {
  // Each request gets a context of its own, for a "control_cancel_request" naming it.
  auto [request_ctx, cancel] = base::WithCancel(ctx_);
  if (!msg->RequestID.empty()) {
    std::lock_guard lock(mu_);
    running_requests_[msg->RequestID] = cancel;
  }
  // The handler keeps the query alive while it runs; the transport's reader never holds a
  // strong reference for longer than one message.
  auto run = [weak = weak_from_this(), msg, request_ctx, cancel] {
    auto self = weak.lock();
    if (!self) return;
    if (!self->enterHandler()) {
      self->sendErrorResponse(msg->RequestID, "control request handler unavailable");
      return;
    }
    self->handleControlRequest(*msg, request_ctx);
    {
      std::lock_guard lock(self->mu_);
      self->running_requests_.erase(msg->RequestID);
      self->cancelled_requests_.erase(msg->RequestID);
    }
    cancel();
    self->leaveHandler();
  };
  // A permission question can wait a minute for the user: the pool meant for blocking work.
  const bool posted = waits_for_person ? base::BlockingExecutor().Post(std::move(run)) : strand_.Post(std::move(run));
  if (!posted) {
    {
      std::lock_guard lock(mu_);
      running_requests_.erase(msg->RequestID);
    }
    cancel();
    // Stopped, or the process is shutting down: answer rather than leave the CLI waiting.
    sendErrorResponse(msg->RequestID, "control request handler unavailable");
  }
}

void Query::cancelRequest(const std::string& request_id) {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    auto it = running_requests_.find(request_id);
    if (it == running_requests_.end()) return;
    cancel = it->second;
    cancelled_requests_.insert(request_id);
  }
  logger_->Debug("Control request {} cancelled by the CLI", request_id);
  cancel();
}

bool Query::deliver(types::MessagePtr& msg, std::chrono::milliseconds timeout, std::size_t behind) {
  const bool ends = types::EndsTurn(*msg);
  for (;;) {
    std::shared_ptr<MessageQueue> turn;
    std::shared_ptr<TurnConsumer> consumer;
    {
      std::lock_guard lock(turn_mu_);
      if (output_ended_) {
        msg.reset();  // stopped: nobody reads any more
        return true;
      }
      if (unread_.size() < kMaxUnreadTurns) {
        turn = turn_;
        if (turn_handed_ && !ends) consumer = turn_consumer_;
      }
    }
    if (!turn) {
      // Whole turns nobody has asked for yet: wait for a reader (the transport holds the rest).
      if (timeout.count() <= 0) return false;
      base::Select idle;
      std::optional<char> woke;
      idle.Receive(ended_->wake(), woke);
      if (idle.WaitFor(timeout) != base::Select::kTimeout) msg.reset();  // the query ended
      return !msg;
    }
    if (consumer) {
      const base::Clock::time_point now = base::Clock::now();
      const TurnConsumer::Arrival arrival{.behind = behind, .after = now - std::exchange(last_delivered_, now)};
      // Only this thread sends into the turn's queue: a reader waiting on it has taken every
      // message before this one.
      if (turn->ReceiverWaiting() && consumer->TakeHere(*turn, msg, arrival)) return true;
    }
    if (turn->TrySend(std::move(msg))) {
      if (ends) endTurn(turn);
      return true;
    }
    if (turn->Closed()) continue;  // a reader gave it up meanwhile: the next queue
    if (timeout.count() <= 0) return false;
    base::Select select;
    const int sent = select.Send(*turn, msg);
    std::optional<char> woke;
    select.Receive(ended_->wake(), woke);
    const int fired = select.WaitFor(timeout);
    if (fired == sent && !select.Closed(fired)) {
      if (ends) endTurn(turn);
      return true;
    }
    if (fired == sent) continue;  // closed: the next queue
    if (fired != base::Select::kTimeout) {
      msg.reset();  // the query ended
      return true;
    }
    return false;
  }
}

void Query::endTurn(const std::shared_ptr<MessageQueue>& turn) {
  base::ContextPtr watched;
  base::Context::CallbackId watch = 0;
  {
    std::lock_guard lock(turn_mu_);
    if (turn_ == turn) {
      // A turn that came whole before anyone asked for it waits for the next ReceiveTurn;
      // one that is being read may still be taken over by the next call.
      if (!turn_handed_) {
        unread_.push_back(turn);
      } else {
        reading_ = turn;
      }
      turn_ = std::make_shared<MessageQueue>(kTurnQueueSize);
      turn_handed_ = false;
      turn_consumer_.reset();
      watched = std::move(turn_ctx_);
      watch = std::exchange(turn_watch_, 0);
    }
  }
  turn->Close();
  if (watched) watched->RemoveCallback(watch);
}

std::shared_ptr<MessageQueue> Query::detachLocked() {
  auto next = std::make_shared<MessageQueue>(kTurnQueueSize);
  std::shared_ptr<MessageQueue> old = std::move(turn_);
  old->Close();
  // What its reader did not take moves on in order (it fits: both hold kTurnQueueSize).
  bool complete = false;
  while (auto m = old->TryReceive()) {
    complete = complete || types::EndsTurn(**m);
    (void)next->TrySend(std::move(*m));
  }
  turn_handed_ = false;
  turn_consumer_.reset();
  if (complete) {
    // The result came in before the old reader took it: that turn is whole in `next`.
    next->Close();
    turn_ = std::make_shared<MessageQueue>(kTurnQueueSize);
    return next;
  }
  turn_ = next;
  return next;
}

void Query::detach(const std::shared_ptr<MessageQueue>& turn) {
  std::lock_guard lock(turn_mu_);
  if (turn_ != turn || !turn_handed_) return;
  turn_ctx_.reset();
  turn_watch_ = 0;
  std::shared_ptr<MessageQueue> rest = detachLocked();
  if (rest != turn_) unread_.push_back(std::move(rest));
}

std::shared_ptr<MessageQueue> Query::ReceiveTurn(const base::ContextPtr& ctx, std::shared_ptr<TurnConsumer> consumer) {
  std::shared_ptr<MessageQueue> given;
  base::ContextPtr unwatched;
  base::Context::CallbackId unwatch = 0;
  {
    std::lock_guard lock(turn_mu_);
    // A whole turn still being read: this call takes over what its reader has not taken.
    if (auto reading = reading_.lock(); reading && reading->Len() > 0) {
      auto rest = std::make_shared<MessageQueue>(kTurnQueueSize);
      while (auto m = reading->TryReceive()) (void)rest->TrySend(std::move(*m));
      rest->Close();
      reading_ = rest;
      return rest;
    }
    if (!unread_.empty()) {
      auto whole = std::move(unread_.front());
      unread_.pop_front();
      reading_ = whole;
      return whole;
    }
    if (output_ended_ && turn_handed_) {
      auto closed = std::make_shared<MessageQueue>(kTurnQueueSize);
      closed->Close();
      return closed;
    }
    unwatched = std::move(turn_ctx_);
    unwatch = std::exchange(turn_watch_, 0);
    given = turn_handed_ ? detachLocked() : turn_;
    if (given != turn_) {
      // The rest of a turn that was complete already: nothing more comes into it.
      if (unwatched) unwatched->RemoveCallback(unwatch);
      return given;
    }
    turn_handed_ = true;
    turn_consumer_ = std::move(consumer);
    turn_ctx_ = ctx;
  }
  if (unwatched) unwatched->RemoveCallback(unwatch);
  // Registered without the lock: a context that ended already runs it here and now.
  const auto id = ctx->OnDone([weak = weak_from_this(), given] {
    if (auto self = weak.lock()) self->detach(given);
  });
  std::lock_guard lock(turn_mu_);
  if (turn_ == given && turn_ctx_ == ctx) {
    turn_watch_ = id;
  } else if (id != 0) {
    ctx->RemoveCallback(id);
  }
  return given;
}

void Query::closeTurns() {
  std::shared_ptr<MessageQueue> turn;
  base::ContextPtr watched;
  base::Context::CallbackId watch = 0;
  {
    std::lock_guard lock(turn_mu_);
    output_ended_ = true;
    turn_consumer_.reset();
    turn = turn_;
    watched = std::move(turn_ctx_);
    watch = std::exchange(turn_watch_, 0);
  }
  turn->Close();
  if (watched) watched->RemoveCallback(watch);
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
    result.err = types::NewControlProtocolError(text.empty() ? "unknown control protocol error" : std::move(text))
                     .WithDetail(CLIRefusal{});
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
  for (auto& [id, slot] : pending) (void)slot->TrySend(ResponseResult{.err = loopEndedError()});
}

base::Error Query::loopEndedError() {
  // The end of the context the query was made with (a caller's deadline, say) is told as
  // that, not as the end of the output: the waiter's own context may see it a moment later.
  if (!stop_requested_.load() && ctx_->Done()) return ctx_->Err().error();
  return types::NewControlProtocolError(std::string(kLoopEndedMessage), transport_->GetError());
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
      if (ctx->Done()) return ctx->Err().error();
      return loopEndedError();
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
    return types::NewControlProtocolError("failed to send control request", written.error()).WithDetail(NotSent{});
  }
  auto reply = slot->Receive(ctx);
  if (!reply) {
    unregister();
    return reply.error();
  }
  // The caller's deadline also ends the query's context, which fails the request as if
  // the output had ended; the caller is told what really ended it.
  if (reply->err && ctx->Done()) return ctx->Err().error();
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
  if (!response && !ctx->Done() && base::FindDetail<NotSent>(response.error()) != nullptr) {
    // A CLI that exits at once closes its stdin before it answers, and the write may see
    // that before the reader sees the exit: wait (bounded) for the output's end, so that
    // the error is the exit status and the CLI's last words rather than a broken pipe.
    base::Select ended;
    std::optional<char> none;
    ended.Receive(output_done_, none);
    (void)ended.WaitFor(kExitAfterFailedWrite);
    if (auto died = transport_->GetError(); died && output_done_.Closed()) {
      response = types::NewControlProtocolError(std::string(kLoopEndedMessage), *died);
    }
  }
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
  auto info = sendControlRequest(ctx, ControlRequest("get_server_info"));
  if (info || base::FindDetail<CLIRefusal>(info.error()) == nullptr) return info;
  // A CLI that does not know the request refuses it; its answer to initialize is the same
  // information.
  std::lock_guard lock(mu_);
  if (initialized_ && initialize_result_.has_value()) return initialize_result_;
  return info;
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
