// Shared pieces of the tool server tests: a real database file with the repository over it,
// a call helper, and a scripted loopback HTTP peer.
#pragma once

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_codec.h"
#include "connectors/crypto.h"
#include "database/database.h"
#include "database/repository.h"
#include "mcp/mcp_server.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::mcp::testing {

using nlohmann::json;

// A database file in a temporary folder and the repository over it.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The print callback does nothing, which keeps the database's messages out of the test output.
    auto db = database::Open(dir_.path(), {.print = [](std::string_view) {}});
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(*db);
    repo_ = database::NewRepository(*db_, key_);
  }
  void TearDown() override {
    // The repository works on the open database, so it is released before the close. db_ is null
    // when opening failed.
    repo_.reset();
    if (db_) (void)db_->Close();
  }

  // A fixed key of 32 bytes, the same for each test.
  const connectors::ConnectorKey key_{std::string(32, 'k')};
  // Declared before db_ and so destroyed after it: the folder outlives the database file's user.
  rezaza::testing::TempDir dir_;
  std::unique_ptr<database::Database> db_;
  std::unique_ptr<database::Repository> repo_;
};

// The response of one request, as JSON.
inline json Handle(MCPServer& server, std::string_view method, const json& params = nullptr,
                   std::string_view id = "1") {
  // Null params become empty text, meaning the request carries none. The id is raw JSON too, so
  // "1" is a number and a string id would need its own quotes.
  const base::RawJson raw_params(params.is_null() ? std::string() : params.dump());
  MCPResponse r = server.HandleRequest("2.0", base::RawJson(std::string(id)), method, raw_params, base::Background());
  auto text = EncodeResponse(r);
  EXPECT_TRUE(text.ok());
  return json::parse(text.value_or("null"));
}

// The result of tools/call `name`: {"isError": bool, "text": the one block's text}.
struct ToolAnswer {
  bool is_error = false;
  std::string text;
  json body;  // the text parsed, or discarded
};
inline ToolAnswer CallTool(MCPServer& server, std::string_view name, const json& args = json::object()) {
  json r = Handle(server, "tools/call", {{"name", name}, {"arguments", args}});
  ToolAnswer a;
  EXPECT_TRUE(r.contains("result")) << r.dump();
  // An answer without a result has already failed the expectation; returning here avoids reading
  // content that is not there.
  if (!r.contains("result")) return a;
  const json& res = r["result"];
  EXPECT_EQ(res["content"].size(), 1u) << r.dump();
  a.is_error = res.value("isError", false);
  a.text = res["content"][0].value("text", "");
  // Parsing without exceptions: text that is not JSON leaves a discarded value in body, and text
  // still holds the original.
  a.body = json::parse(a.text, nullptr, false);
  return a;
}

// A loopback HTTP peer that answers every request with a fixed status and body, or, with
// `hang`, never answers (until it is destroyed). It records the requests it read.
class ScriptedPeer {
 public:
  ScriptedPeer(int status, std::string body, bool hang = false)
      : status_(status), body_(std::move(body)), hang_(hang) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one; getsockname reads it back below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket is already listening. A client that connects before the first
    // accept waits in the backlog.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~ScriptedPeer() {
    // Set before the shutdown that wakes accept4, so the loop sees it. Joining the acceptor next
    // means conns_ and threads_ can no longer grow. Shutting the connections down then ends
    // blocked reads, and descriptors are closed after the joins so that no thread uses a reused
    // number.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_; }

 private:
  void acceptLoop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0 || stopping_) {
        // This connection was never added to conns_, so the destructor would not close it.
        if (c >= 0) ::close(c);
        return;
      }
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      // One thread per connection, so a hanging one does not hold up the next.
      threads_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::string in;
    char buf[65536];
    std::size_t need = std::string::npos;
    while (need == std::string::npos || in.size() < need) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
      // Searched from the start each time, because the blank line may be split across two reads.
      const std::size_t head = in.find("\r\n\r\n");
      if (need == std::string::npos && head != std::string::npos) {
        std::size_t length = 0;
        const std::size_t cl = in.find("Content-Length: ");
        // 16 is the length of "Content-Length: ". A match beyond the headers is ignored, and
        // without the header the body counts as empty. With the blank line at 100 and a length of
        // 20, need becomes 124.
        if (cl != std::string::npos && cl < head) length = std::stoul(in.substr(cl + 16));
        need = head + 4 + length;
      }
    }
    // Counted after the full request and before the reply, so a client holding its answer is
    // already included.
    ++requests_;
    if (hang_) {
      // Discards further input until the client hangs up or the destructor shuts the connection
      // down.
      while (::read(c, buf, sizeof buf) > 0) {
      }
      return;
    }
    // The socket stays open until the destructor, so the client finds the end of the body by
    // Content-Length.
    std::string out = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
    std::size_t off = 0;
    while (off < out.size()) {
      // May send just a part, hence the loop. MSG_NOSIGNAL turns a client that stopped reading
      // early into an error instead of a SIGPIPE that would end the test program.
      ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  const int status_;
  const std::string body_;
  const bool hang_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  // Guards conns_ and threads_.
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace rezaza::mcp::testing
