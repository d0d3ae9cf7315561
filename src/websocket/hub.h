// The UI broadcast hub behind "/ws": the one-way channel from the server to every open web
// UI. Components that change what all views must see (analytics, command history, settings,
// agents' tool use, the site generator) put a message on the hub; the hub loop writes it to
// every connected browser. What browsers send is read and discarded.
//
// Threading: Broadcast, BroadcastData and SendUpdate may be called from any thread and never
// wait: a full inbound queue drops the message, and a browser that falls a whole queue
// behind is cut off. The client set changes only on the hub loop; no lock is held while a
// network write happens. Each message is encoded once and the same bytes go to every client.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/channel.h"
#include "base/context.h"
#include "base/json.h"
#include "platform/http/router.h"
#include "websocket/origin.h"

namespace rezaza::platform::websocket {
class Conn;
}

namespace rezaza::websocket {

inline constexpr std::size_t kHubQueueSize = 256;                   // inbound, and per client
inline constexpr std::size_t kMaxBrowserMessageBytes = 1 << 20;     // 1 MiB
inline constexpr auto kHubWriteTimeout = std::chrono::seconds(10);  // per message and client
// How long Shutdown waits for connection handlers still running on server threads. Each ends
// once its connection is closed, so the wait is short unless a write is stuck on a peer.
inline constexpr auto kHubShutdownWait = kHubWriteTimeout + std::chrono::seconds(5);

// The agent layer's view of the hub.
class AnalyticsHub {
 public:
  virtual ~AnalyticsHub() = default;
  virtual void BroadcastData(std::string_view event, const base::json::Value& payload) = 0;
};

class Hub final : public AnalyticsHub {
 public:
  using Message = std::shared_ptr<const std::string>;

  Hub();
  ~Hub() override;  // Shutdown
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Turns the token check on exactly when `key` is not empty.
  void SetAPIKey(std::string key);

  // The hub loop; returns after Shutdown. Run it once, on a task of its own.
  void Run();

  // Offers `message` to the inbound queue without waiting; dropped when full or stopped.
  void Broadcast(std::string message);
  // {"event": ..., "data": ..., "timestamp": now to the second}.
  void BroadcastData(std::string_view event, const base::json::Value& payload) override;
  // {"type": name, "time": now to the second}.
  void SendUpdate(std::string_view name);

  int ClientCount() const;

  // Stops the loop, closes every client and waits until the loop has finished.
  base::Status Shutdown();

  // Serves one upgraded "/ws" connection until it closes; `token` is the request's `token`
  // query parameter.
  void HandleWebSocket(const std::shared_ptr<platform::websocket::Conn>& conn, const std::string& token);

 private:
  class Client;

  bool offer(Message message);

  std::pair<base::ContextPtr, base::CancelFunc> ctx_;
  base::Channel<Message> broadcast_{kHubQueueSize};
  base::Channel<std::shared_ptr<Client>> register_{0};
  base::Channel<std::shared_ptr<Client>> unregister_{0};
  base::Channel<bool> done_{1};
  std::atomic<bool> running_{false};
  std::atomic<bool> stopped_{false};

  // Connection handlers in flight; Shutdown (and so the destructor) waits for them to leave.
  std::mutex handlers_mu_;
  std::condition_variable handlers_cv_;
  int handlers_ = 0;

  mutable std::mutex key_mu_;  // Guards api_key_ and auth_enabled_.
  std::string api_key_;
  bool auth_enabled_ = false;

  mutable std::shared_mutex mu_;  // Guards clients_ (changed only by the loop).
  std::set<std::shared_ptr<Client>> clients_;
};

// GET "/ws": the origin check against the configured CORS origins (a request without Origin
// passes; another origin than our own or an allowed one gets 403 "Forbidden: origin not
// allowed"), then the hub's handler on the upgraded connection.
void RegisterWebSocket(platform::http::Router& app, Hub& hub, const std::vector<std::string>& allowed_origins);

}  // namespace rezaza::websocket
