#include "sdk/claude/client.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/try.h"

#include "sdk/claude/turn.h"
#include "sdk/claude/types/errors.h"

namespace rezaza::sdk::claude {
namespace {

base::Result<std::shared_ptr<types::ClaudeAgentOptions>> PrepareClientOptions(
    std::shared_ptr<types::ClaudeAgentOptions> options) {
  return PrepareOptions(options);
}

}  // namespace

Client::Client(const base::ContextPtr& ctx, std::shared_ptr<types::ClaudeAgentOptions> options,
               std::shared_ptr<transport::Transport> transport, std::shared_ptr<log::Logger> logger)
    : options_(std::move(options)), transport_(std::move(transport)), logger_(std::move(logger)) {
  auto [child, cancel] = base::WithCancel(ctx);
  ctx_ = std::move(child);
  cancel_ = std::move(cancel);
}

Client::~Client() {
  bool connected;
  {
    std::lock_guard lock(mu_);
    connected = connected_;
  }
  if (connected) (void)Close(base::Background());
}

base::Result<std::unique_ptr<Client>> NewClient(const base::ContextPtr& ctx,
                                                std::shared_ptr<types::ClaudeAgentOptions> options) {
  options = RZ_TRY(PrepareClientOptions(std::move(options)));
  auto logger = log::NewLogger(options->Verbose);
  auto transport = RZ_TRY(NewCLITransport(options, logger));
  return std::unique_ptr<Client>(new Client(ctx, std::move(options), std::move(transport), std::move(logger)));
}

base::Result<std::unique_ptr<Client>> NewClientForTesting(const base::ContextPtr& ctx,
                                                          std::shared_ptr<types::ClaudeAgentOptions> options,
                                                          std::shared_ptr<transport::Transport> transport,
                                                          std::shared_ptr<log::Logger> logger) {
  options = RZ_TRY(PrepareClientOptions(std::move(options)));
  return std::unique_ptr<Client>(new Client(ctx, std::move(options), std::move(transport), std::move(logger)));
}

void Client::abandonConnect(const base::ContextPtr& ctx) { (void)transport_->Close(ctx); }

base::Status Client::Connect(const base::ContextPtr& ctx) {
  {
    std::lock_guard lock(mu_);
    if (connected_ || connecting_) return types::NewControlProtocolError("client already connected");
    connecting_ = true;
    close_requested_ = false;
  }
  // A Close that comes meanwhile ends the wait for the CLI at once.
  auto [connect_ctx, cancel_connect] = base::WithCancel(ctx);
  {
    std::lock_guard lock(mu_);
    cancel_connect_ = cancel_connect;
  }
  std::shared_ptr<claude::Query> query;
  base::Status connected = connect(connect_ctx, query);
  std::lock_guard lock(mu_);
  connecting_ = false;
  if (connected && close_requested_) {
    connected = types::NewControlProtocolError("client closed while connecting");
    (void)query->Stop(ctx);
    abandonConnect(ctx);
  }
  if (!connected) return connected;
  query_ = std::move(query);
  connected_ = true;
  logger_->Info("Successfully connected to Claude");
  return base::OkStatus();
}

base::Status Client::connect(const base::ContextPtr& ctx, std::shared_ptr<claude::Query>& out) {
  logger_->Info("Connecting to Claude CLI...");
  // The query takes the transport's messages from its first line on.
  auto query = NewQuery(ctx, transport_, options_.get(), logger_, Streaming::kOn);
  logger_->Debug("Query handler created");
  if (auto connected = transport_->Connect(ctx); !connected) {
    logger_->Error("Failed to connect transport: {}", connected.error().message());
    return types::NewCLIConnectionError("failed to connect to Claude CLI", connected.error());
  }
  logger_->Debug("Transport connected successfully");
  if (ctx_->Done()) {
    abandonConnect(ctx);
    return ctx_->Err().error();
  }
  if (auto err = transport_->GetError()) {
    logger_->Error("Transport error detected during connection: {}", err->message());
    abandonConnect(ctx);
    return *err;
  }
  if (auto started = query->Start(ctx); !started) {
    logger_->Error("Failed to start message processing: {}", started.error().message());
    abandonConnect(ctx);
    return started.error();
  }
  logger_->Debug("Message processing started");
  auto [init_ctx, cancel_init] = base::WithTimeout(ctx, kInitializeTimeout);
  auto init = query->Initialize(init_ctx);
  cancel_init();
  if (!init) {
    if (ctx->Done()) {
      logger_->Info("Connection cancelled during control protocol initialization");
    } else {
      logger_->Error("Failed to initialize control protocol: {}", init.error().message());
    }
    (void)query->Stop(ctx);
    abandonConnect(ctx);
    return types::NewControlProtocolError("failed to initialize control protocol", init.error());
  }
  logger_->Debug("Control protocol initialized");
  out = std::move(query);
  return base::OkStatus();
}

base::Status Client::Query(const base::ContextPtr& ctx, const std::string& prompt) {
  {
    std::lock_guard lock(mu_);
    if (!connected_) return types::NewCLIConnectionError("not connected - call Connect() first");
  }
  if (prompt.empty()) return base::Error("prompt cannot be empty");
  return writeUserMessage(ctx, types::JsonValue(types::Json(prompt)));
}

base::Status Client::QueryWithContent(const base::ContextPtr& ctx, const types::JsonValue& content) {
  {
    std::lock_guard lock(mu_);
    if (!connected_) return types::NewCLIConnectionError("not connected - call Connect() first");
  }
  if (!content.has_value()) return base::Error("content cannot be nil");
  return writeUserMessage(ctx, content);
}

base::Status Client::writeUserMessage(const base::ContextPtr& ctx, const types::JsonValue& content) {
  auto line = MarshalUserMessage(content, "default");
  if (!line) return types::NewControlProtocolError("failed to marshal query", line.error());
  return transport_->Write(ctx, *line);
}

std::shared_ptr<MessageQueue> Client::ReceiveResponse(const base::ContextPtr& ctx,
                                                      std::shared_ptr<TurnConsumer> consumer) {
  std::shared_ptr<claude::Query> query;
  {
    std::lock_guard lock(mu_);
    if (connected_) query = query_;
  }
  if (!query) {
    auto closed = std::make_shared<MessageQueue>(kTurnQueueSize);
    closed->Close();
    return closed;
  }
  return query->ReceiveTurn(ctx, std::move(consumer));
}

base::Status Client::Close(const base::ContextPtr& ctx) {
  std::shared_ptr<claude::Query> query;
  {
    std::lock_guard lock(mu_);
    if (connecting_) {
      close_requested_ = true;
      if (cancel_connect_) (*cancel_connect_)();
    }
    if (!connected_) return base::OkStatus();
    // Taken out under the lock; the waits below run without it, so that a callback that
    // calls this client while it closes does not wait for its own end.
    query = std::move(query_);
    connected_ = false;
  }
  logger_->Info("Closing Claude connection...");
  std::optional<base::Error> first;
  if (query) {
    if (auto stopped = query->Stop(ctx); !stopped) {
      logger_->Warning("Error stopping query handler: {}", stopped.error().message());
      first = stopped.error();
    }
    query.reset();
  }
  if (auto closed = transport_->Close(ctx); !closed) {
    logger_->Warning("Error closing transport: {}", closed.error().message());
    if (!first) first = closed.error();
  }
  {
    std::lock_guard lock(mu_);
    if (cancel_) {
      (*cancel_)();
      cancel_.reset();
    }
  }
  logger_->Debug("Connection closed");
  if (first) return *first;
  return base::OkStatus();
}

bool Client::IsConnected() {
  std::lock_guard lock(mu_);
  return connected_ && query_ && !query_->Ended();
}

base::Result<std::shared_ptr<claude::Query>> Client::connectedQuery() {
  std::lock_guard lock(mu_);
  if (!query_) return types::NewControlProtocolError("client not connected");
  return query_;
}

base::Status Client::SetModel(const base::ContextPtr& ctx, const std::string& model) {
  return RZ_TRY(connectedQuery())->SetModel(ctx, model);
}
base::Status Client::Interrupt(const base::ContextPtr& ctx) { return RZ_TRY(connectedQuery())->Interrupt(ctx); }
base::Status Client::SetPermissionMode(const base::ContextPtr& ctx, const types::PermissionMode& mode) {
  return RZ_TRY(connectedQuery())->SetPermissionMode(ctx, mode);
}
base::Status Client::StopTask(const base::ContextPtr& ctx, const std::string& task_id) {
  return RZ_TRY(connectedQuery())->StopTask(ctx, task_id);
}
base::Status Client::RewindFiles(const base::ContextPtr& ctx, const std::string& user_message_id) {
  return RZ_TRY(connectedQuery())->RewindFiles(ctx, user_message_id);
}
base::Status Client::ReconnectMcpServer(const base::ContextPtr& ctx, const std::string& server_name) {
  return RZ_TRY(connectedQuery())->ReconnectMcpServer(ctx, server_name);
}
base::Status Client::ToggleMcpServer(const base::ContextPtr& ctx, const std::string& server_name, bool enabled) {
  return RZ_TRY(connectedQuery())->ToggleMcpServer(ctx, server_name, enabled);
}
base::Result<types::JsonValue> Client::GetMcpStatus(const base::ContextPtr& ctx) {
  return RZ_TRY(connectedQuery())->GetMcpStatus(ctx);
}
base::Result<types::JsonValue> Client::GetServerInfo(const base::ContextPtr& ctx) {
  return RZ_TRY(connectedQuery())->GetServerInfo(ctx);
}
base::Result<ContextUsageResponse> Client::GetContextUsage(const base::ContextPtr& ctx) {
  return RZ_TRY(connectedQuery())->GetContextUsage(ctx);
}

}  // namespace rezaza::sdk::claude
