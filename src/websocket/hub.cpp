#include "websocket/hub.h"

#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/select.h"
#include "base/task.h"
#include "base/time_text.h"
#include "base/time_value.h"
#include "logging/logger.h"
#include "platform/http/ctx.h"
#include "platform/websocket/conn.h"
#include "platform/websocket/websocket.h"

namespace rezaza::websocket {

// One "/ws" connection: its queue of messages and the writer task that drains it.
class Hub::Client {
 public:
  explicit Client(std::shared_ptr<platform::websocket::Conn> conn) : conn_(std::move(conn)) {}
  ~Client() { close(); }

  // Offers without waiting; false when the queue is full or the client has closed.
  bool enqueue(Message m) { return send_.TrySend(std::move(m)); }

  // Fires quit and closes the network connection, once; safe from any thread.
  void close() {
    if (closed_.exchange(true)) return;
    send_.Close();
    conn_->Close();
  }

  void startWriter() {
    writer_ = base::Task([this] {
      // Values already queued when the client closes are not written: `closed_` is checked
      // before each write, and a closed connection fails the write anyway.
      while (auto m = send_.Receive()) {
        if (closed_.load()) break;
        conn_->SetWriteTimeout(kHubWriteTimeout);
        if (!conn_->WriteText(**m)) {
          close();
          break;
        }
      }
    });
  }
  // Waits until the writer task has ended (after close).
  void waitWriter() { writer_.Join(); }

  const std::shared_ptr<platform::websocket::Conn>& conn() const { return conn_; }

 private:
  const std::shared_ptr<platform::websocket::Conn> conn_;
  base::Channel<Message> send_{kHubQueueSize};
  std::atomic<bool> closed_{false};
  base::Task writer_;  // Last.
};

Hub::Hub() : ctx_(base::WithCancel(base::Background())) {}

Hub::~Hub() { (void)Shutdown(); }

void Hub::SetAPIKey(std::string key) {
  std::lock_guard lock(key_mu_);
  auth_enabled_ = !key.empty();
  api_key_ = std::move(key);
}

bool Hub::offer(Message message) {
  if (stopped_.load()) return false;
  return broadcast_.TrySend(std::move(message));
}

void Hub::Broadcast(std::string message) { (void)offer(std::make_shared<const std::string>(std::move(message))); }

void Hub::BroadcastData(std::string_view event, const base::json::Value& payload) {
  base::json::Value msg = base::json::Value::object();
  msg["event"] = std::string(event);
  msg["data"] = payload;
  msg["timestamp"] = base::FormatRFC3339(base::Time::Now());
  auto text = base::json::Marshal(msg);
  if (!text) {
    std::printf("Error marshaling WebSocket data: %s\n", text.error().message().c_str());
    return;
  }
  (void)offer(std::make_shared<const std::string>(std::move(*text)));
}

void Hub::SendUpdate(std::string_view name) {
  base::json::Value msg = base::json::Value::object();
  msg["type"] = std::string(name);
  msg["time"] = base::FormatRFC3339(base::Time::Now());
  Broadcast(base::json::Dump(msg));
}

int Hub::ClientCount() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(clients_.size());
}

void Hub::Run() {
  if (running_.exchange(true)) return;
  const base::ContextPtr& ctx = ctx_.first;
  base::Select select;
  std::optional<std::shared_ptr<Client>> joining, leaving;
  std::optional<Message> message;
  const int kRegister = select.Receive(register_, joining);
  const int kUnregister = select.Receive(unregister_, leaving);
  const int kBroadcast = select.Receive(broadcast_, message);
  const int kDone = select.Done(ctx);
  for (;;) {
    int fired = select.Wait();
    if (fired == kDone) break;
    if (fired == kRegister && joining && *joining) {
      std::unique_lock lock(mu_);
      clients_.insert(*joining);
    } else if (fired == kUnregister && leaving && *leaving) {
      {
        std::unique_lock lock(mu_);
        clients_.erase(*leaving);
      }
      (*leaving)->close();
    } else if (fired == kBroadcast && message && *message) {
      std::unique_lock lock(mu_);
      for (auto it = clients_.begin(); it != clients_.end();) {
        if ((*it)->enqueue(*message)) {
          ++it;
        } else {
          (*it)->close();  // a browser a whole queue behind is cut off
          it = clients_.erase(it);
        }
      }
    }
  }
  {
    std::unique_lock lock(mu_);
    for (const auto& c : clients_) c->close();
    clients_.clear();
  }
  (void)done_.TrySend(true);
}

base::Status Hub::Shutdown() {
  if (stopped_.exchange(true)) {
    return base::OkStatus();
  }
  ctx_.second();
  if (running_.load()) (void)done_.Receive();
  // The loop has closed every registered client; a handler not yet registered sees the
  // cancelled context. Either way each handler returns shortly: wait for all of them, so that
  // none touches the hub after it is gone.
  std::unique_lock lock(handlers_mu_);
  if (!handlers_cv_.wait_for(lock, kHubShutdownWait, [this] { return handlers_ == 0; })) {
    logging::Error("WebSocket hub: {} connection handlers still running at shutdown", handlers_);
    return base::Error("websocket hub: connection handlers still running");
  }
  return base::OkStatus();
}

void Hub::HandleWebSocket(const std::shared_ptr<platform::websocket::Conn>& conn, const std::string& token) {
  {
    std::lock_guard lock(handlers_mu_);
    if (stopped_.load()) {
      conn->Close();
      return;
    }
    ++handlers_;
  }
  struct Leave {
    Hub* hub;
    ~Leave() {
      std::lock_guard lock(hub->handlers_mu_);
      if (--hub->handlers_ == 0) hub->handlers_cv_.notify_all();
    }
  } leave{this};
  conn->SetReadLimit(kMaxBrowserMessageBytes);
  {
    std::lock_guard lock(key_mu_);
    if (auth_enabled_ && (token.empty() || !base::ConstantTimeEqual(token, api_key_))) {
      conn->SetWriteTimeout(kHubWriteTimeout);
      (void)conn->WriteText(
          R"({"error":"Unauthorized","message":"Invalid or missing API key. Use ?token=\u003capi-key\u003e query parameter."})");
      conn->Close();
      return;
    }
  }
  auto client = std::make_shared<Client>(conn);
  base::json::Value greeting = base::json::Value::object();
  greeting["type"] = "connected";
  greeting["message"] = "WebSocket connected";
  greeting["time"] = base::FormatRFC3339Nano(base::Time::Now());
  (void)client->enqueue(std::make_shared<const std::string>(base::json::Dump(greeting)));
  client->startWriter();

  const base::ContextPtr& ctx = ctx_.first;
  if (register_.Send(ctx, client)) {
    while (conn->Read()) {
    }
    (void)unregister_.Send(ctx, client);
  }
  client->close();
  client->waitWriter();
}

void RegisterWebSocket(platform::http::Router& app, Hub& hub, const std::vector<std::string>& allowed_origins) {
  auto allowed = std::make_shared<const AllowedOriginSet>(buildAllowedOriginSet(allowed_origins));
  auto upgrade = platform::websocket::Upgrade(
      [&hub](platform::http::Ctx& c, const std::shared_ptr<platform::websocket::Conn>& conn) {
        hub.HandleWebSocket(conn, c.Query("token"));
      },
      // The origin is checked below, against the configured origins as well as our own.
      {.check_origin = [](platform::http::Ctx&) { return true; }});
  app.Get("/ws", [allowed, upgrade](platform::http::Ctx& c) -> base::Status {
    const std::string origin(c.Get("Origin"));
    if (!origin.empty() && !isOriginAllowed(origin, c.Host(), *allowed)) {
      logging::Warning("WebSocket /ws: rejected connection from disallowed origin: {}", origin);
      return c.Status(403).SendString("Forbidden: origin not allowed");
    }
    return upgrade(c);
  });
}

}  // namespace rezaza::websocket
