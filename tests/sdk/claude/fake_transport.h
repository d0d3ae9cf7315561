// Test helpers of the driver's control protocol and client.
//
// FakeTransport: an in-process Transport that a test scripts: it plays the CLI's stdout (Emit, EndOutput)
// and records what the driver writes (NextWrite), with an optional reaction to each write
// and fault switches. Safe from any thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "sdk/claude/log/logger.h"
#include "sdk/claude/transport/message_feed.h"
#include "sdk/claude/transport/transport.h"
#include "sdk/claude/types/errors.h"
#include "sdk/claude/types/options.h"
#include "sdk/claude/types/unmarshal.h"
#include "testing/temp_dir.h"

namespace rezaza::sdk::claude::fakes {

// Long enough never to matter on a slow machine; it only turns a hang into a failure.
inline constexpr auto kHangGuard = std::chrono::seconds(30);

// The value of `f`; ends the test program (a failure, not a hang) if it does not come.
template <class T>
T Await(std::future<T>& f) {
  if (f.wait_for(kHangGuard) != std::future_status::ready) {
    std::fprintf(stderr, "FATAL: a call that should have returned is still waiting\n");
    std::abort();
  }
  return f.get();
}

class FakeTransport : public transport::Transport {
 public:
  ~FakeTransport() override {
    stopping_->store(true);
    out_->Close();
    if (!pump_.joinable()) return;
    // The last owner may let go on the pump's own thread (through the sink it calls).
    if (pump_.get_id() == std::this_thread::get_id()) {
      pump_.detach();
    } else {
      pump_.join();
    }
  }
  // Called with each written line (parsed), on the writing thread, before Write returns.
  using OnWrite = std::function<void(FakeTransport& t, const nlohmann::ordered_json& line)>;

  base::Status Close(const base::ContextPtr&) override {
    ++closes;
    EndOutput();
    return base::OkStatus();
  }
  base::Status Connect(const base::ContextPtr&) override {
    if (connect_error) return *connect_error;
    ready_ = true;
    return base::OkStatus();
  }
  std::optional<base::Error> GetError() override {
    std::lock_guard lock(mu_);
    return error_;
  }
  bool IsReady() override { return ready_; }
  void OnError(const base::Error& err) override {
    std::lock_guard lock(mu_);
    if (!error_) error_ = err;
  }
  std::shared_ptr<transport::MessageQueue> ReadMessages(const base::ContextPtr&) override { return out_; }
  // As the real transport's reader does: its messages go through a feed to the sink, on a
  // thread of the fake's own.
  void SetMessageSink(std::weak_ptr<transport::MessageSink> sink) override {
    std::lock_guard lock(mu_);
    if (pump_.joinable()) return;
    // The sink may hold the last reference to this transport: the pump uses only its own.
    pump_ = std::thread([out = out_, stopping = stopping_, sink] { Pump(*out, *stopping, sink); });
  }
  base::Status Write(const base::ContextPtr&, std::string_view data) override {
    if (fail_writes) return types::NewCLIConnectionError("failed to write to subprocess stdin");
    writes_.Send(std::string(data));
    OnWrite react;
    {
      std::lock_guard lock(mu_);
      react = on_write_;
    }
    if (react) react(*this, nlohmann::ordered_json::parse(data));
    return base::OkStatus();
  }

  // One stdout line of the CLI, parsed as the real transport parses it.
  void Emit(std::string_view line) {
    auto msg = types::UnmarshalMessage(line);
    ASSERT_TRUE(msg.has_value()) << line << ": " << msg.error().message();
    out_->Send(std::move(*msg));
  }
  // A success reply to the driver's request `id`.
  void Reply(const std::string& id, const nlohmann::ordered_json& response) {
    nlohmann::ordered_json line = {
        {"type", "control_response"},
        {"response", {{"subtype", "success"}, {"request_id", id}, {"response", response}}}};
    Emit(line.dump());
  }
  // The CLI's output ends (it exited).
  void EndOutput() { out_->Close(); }

  // The next line the driver wrote; empty (and a test failure) if none comes.
  std::string NextWrite() {
    auto line = writes_.ReceiveFor(kHangGuard);
    if (!line) {
      ADD_FAILURE() << "no write arrived";
      return {};
    }
    return *line;
  }
  // Lines written so far and not taken by NextWrite.
  std::size_t PendingWrites() const { return writes_.Len(); }

  void SetOnWrite(OnWrite fn) {
    std::lock_guard lock(mu_);
    on_write_ = std::move(fn);
  }
  void RecordError(base::Error err) { OnError(err); }
  // A line of the CLI that the real transport could not read (the turn ends with it).
  void EmitStreamError(base::Error err) { out_->Send(std::make_shared<types::StreamErrorMessage>(std::move(err))); }

  // Fault switches.
  std::optional<base::Error> connect_error;
  std::atomic<bool> fail_writes{false};
  std::atomic<int> closes{0};

 private:
  const std::shared_ptr<transport::MessageQueue> out_ =
      std::make_shared<transport::MessageQueue>(base::kUnbounded);
  base::Channel<std::string> writes_{base::kUnbounded};
  static void Pump(transport::MessageQueue& out, const std::atomic<bool>& stopping,
                   std::weak_ptr<transport::MessageSink> sink) {
    transport::MessageFeed feed(sink);
    constexpr auto kWait = std::chrono::milliseconds(10);
    for (;;) {
      feed.Flush(std::chrono::milliseconds(0));
      if (feed.full() || (feed.holding() && out.Len() == 0 && !out.Closed())) {
        feed.Flush(kWait);
        if (stopping.load()) break;
        continue;
      }
      std::optional<types::MessagePtr> m = feed.holding() ? out.TryReceive() : out.Receive();
      if (!m) {
        if (feed.holding() && !out.Closed()) continue;
        break;
      }
      feed.Push(std::move(*m));
    }
    feed.ControlEnded();
    while (feed.holding() && !stopping.load()) feed.Flush(kWait);
    feed.End();
  }

  std::atomic<bool> ready_{false};
  const std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  std::thread pump_;
  std::mutex mu_;  // Guards everything below.
  std::optional<base::Error> error_;
  OnWrite on_write_;
};

// Answers every "initialize" request with `response`.
inline FakeTransport::OnWrite AnswerInitialize(nlohmann::ordered_json response = nlohmann::ordered_json::object()) {
  return [response](FakeTransport& t, const nlohmann::ordered_json& line) {
    if (line.value("type", "") == "control_request" && line["request"].value("subtype", "") == "initialize") {
      t.Reply(line["request_id"].get<std::string>(), response);
    }
  };
}

// Options that run the fake `claude` program with `script` (written into `dir`).
inline std::shared_ptr<types::ClaudeAgentOptions> FakeCliOptions(const rezaza::testing::TempDir& dir,
                                                                 const std::string& script) {
  auto options = types::NewClaudeAgentOptions();
  options->WithCLIPath(REZAZA_FAKE_CLAUDE).WithEnvVar("FAKE_CLAUDE_SCRIPT", dir.Write("script", script).string());
  return options;
}

// Log lines captured from a logger.
class LogCapture {
 public:
  std::shared_ptr<log::Logger> Logger(bool verbose = false) {
    return log::Logger::ForTesting(verbose, [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  bool Has(std::string_view line) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace rezaza::sdk::claude::fakes
