// Test helpers shared by the platform tests: a server on a free loopback port, a raw
// HTTP/1.1 client for exchanges that a full client hides (keep-alive, pipelining, limits),
// and a one-shot notification between threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "platform/http/listener.h"
#include "platform/http/request_parser.h"
#include "platform/http/server.h"
#include "platform/http/stream.h"
#include "testing/eventually.h"

namespace rezaza::platform::testing {

inline constexpr auto kWait = std::chrono::seconds(10);

class Notification {
 public:
  void Notify() {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kWait)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return done_; });
  }
  bool notified() {
    std::lock_guard lock(mu_);
    return done_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// Polls `done` until it holds or `timeout` passes; returns whether it held.
template <class F>
bool WaitUntil(F done, std::chrono::milliseconds timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kWait)) {
  return rezaza::testing::Eventually(std::move(done), timeout);
}

// Register routes on router(), then Start(). The raw requests of the tests name the
// host "x", which the server is told to take as its own.
class TestServer {
 public:
  explicit TestServer(http::ServerOptions options = {}) : server_(WithTestHost(std::move(options))) {}
  ~TestServer() { (void)server_.Shutdown(std::chrono::seconds(2)); }

  http::Router& router() { return server_.router(); }
  http::Server& server() { return server_; }

  void Start() {
    auto listener = http::Listener::Bind("127.0.0.1:0");
    ASSERT_TRUE(listener.ok()) << listener.error().message();
    auto st = server_.Start(std::move(*listener));
    ASSERT_TRUE(st.ok()) << st.error().message();
  }
  std::string address() const { return server_.addr(); }
  std::string url(std::string_view path = "/") const { return fmt::format("http://{}{}", server_.addr(), path); }
  std::string ws_url(std::string_view path) const { return fmt::format("ws://{}{}", server_.addr(), path); }

 private:
  static http::ServerOptions WithTestHost(http::ServerOptions options) {
    options.allowed_hosts.push_back("x");
    return options;
  }

  http::Server server_;
};

// One raw connection: send bytes, read answers as they come.
class RawClient {
 public:
  explicit RawClient(const std::string& address) {
    auto s = http::Stream::Dial(address, base::DeadlineAfter(kWait));
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
    if (s.ok()) stream_ = std::move(*s);
  }

  bool Send(std::string_view bytes) { return stream_ && stream_->Write(bytes, base::DeadlineAfter(kWait)).ok(); }

  // Reads one answer: its head and a body told by Content-Length or chunked coding.
  // Status 0 when the connection ended first.
  http::Response ReadResponse() {
    http::Response res;
    while (true) {
      auto head = http::ParseResponseHead(buf_, 64 << 10);
      if (!head.ok()) return res;
      if (*head) {
        auto& [used, h] = **head;
        buf_.erase(0, used);
        res.status = h.status;
        res.headers = h.headers;
        break;
      }
      if (!Fill()) return res;
    }
    if (res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200)) return res;
    if (http::EqualFold(res.headers.Get("Transfer-Encoding"), "chunked")) {
      while (true) {
        std::size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos) {
          if (!Fill()) return res;
        }
        std::size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
        while (buf_.size() < eol + 2 + size + 2) {
          if (!Fill()) return res;
        }
        res.body += buf_.substr(eol + 2, size);
        buf_.erase(0, eol + 2 + size + 2);
        if (size == 0) return res;
      }
    }
    std::string_view length = res.headers.Get("Content-Length");
    std::size_t want = length.empty() ? 0 : std::stoul(std::string(length));
    while (buf_.size() < want) {
      if (!Fill()) return res;
    }
    res.body = buf_.substr(0, want);
    buf_.erase(0, want);
    return res;
  }

  // Reads whatever arrives next (at least one byte), "" at the end of the connection.
  std::string ReadSome() {
    if (!buf_.empty()) return std::exchange(buf_, {});
    if (!Fill()) return {};
    return std::exchange(buf_, {});
  }

  // True when the server closed the connection (the read ends without data).
  bool PeerClosed() {
    char c;
    auto n = stream_->ReadSome(&c, 1, base::DeadlineAfter(kWait));
    return n.ok() && *n == 0;
  }

 private:
  bool Fill() {
    char chunk[16384];
    auto n = stream_->ReadSome(chunk, sizeof chunk, base::DeadlineAfter(kWait));
    if (!n.ok() || *n == 0) return false;
    buf_.append(chunk, *n);
    return true;
  }

  std::shared_ptr<http::Stream> stream_;
  std::string buf_;
};

}  // namespace rezaza::platform::testing
