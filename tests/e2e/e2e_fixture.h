// A test with the program started as a user starts it, its sessions run by the pinned Claude
// Code CLI against the loopback model stand-in, and agent-socket clients signed in with the
// API key the program wrote at first start.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/uuid.h"
#include "e2e/e2e_support.h"
#include "messages_api_standin.h"
#include "platform/httpclient/client.h"
#include "testing/temp_dir.h"

namespace rezaza::e2e {

class E2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(REZAZA_REAL_CLAUDE))
        << "the Claude Code CLI is not installed; run tests/sdk/claude/real_cli/install-claude-cli";
  }
  void TearDown() override {
    clients_.clear();
    if (server_) {
      EXPECT_TRUE(server_->Stop()) << "the program did not stop on SIGTERM";
    }
    // Every agent CLI (and whatever it started) ended with the program.
    std::vector<pid_t> left = ProcessesIn(work_.str());
    for (int i = 0; i < 100 && !left.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      left = ProcessesIn(work_.str());
    }
    for (pid_t pid : left) {
      ADD_FAILURE() << "left running after the program stopped: " << pid << " " << CommandLine(pid);
      ::kill(pid, SIGKILL);
    }
  }

  // Starts (or starts again, over the same HOME) the program, its sessions run by the
  // `claude` in `cli_dir` (default: the pinned CLI) with `env` added.
  void StartServer(std::string cli_dir = {}, std::vector<std::string> env = {}) {
    if (cli_dir.empty()) cli_dir = std::filesystem::path(REZAZA_REAL_CLAUDE).parent_path().string();
    std::vector<std::string> all = fixtures::OfflineCliEnvironmentEntries(api_.base_url());
    all.insert(all.end(), env.begin(), env.end());
    std::string error;
    server_ = ServerProcess::Start({.home = home_.str(), .cli_dir = cli_dir, .env = all}, error);
    ASSERT_TRUE(server_) << error;
  }

  // Edits the configuration the first start wrote; the program must be stopped.
  void EditConfig(const std::function<void(json&)>& edit) {
    const auto path = home_.path() / ".claude" / "rezaza" / "config.json";
    std::ifstream in(path);
    json config = json::parse(in, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(config.is_object()) << "no configuration at " << path;
    edit(config);
    std::ofstream(path) << config.dump(2);
  }

  // The first account, made over HTTP; returns its sign-in token (the cookie's value).
  std::string SignUpFirstUser() {
    platform::httpclient::Request req{.method = "POST", .url = server_->http_url("/api/auth/setup")};
    req.body = R"({"username":"e2e-admin","password":"e2e-password-1"})";
    req.headers.Set("Content-Type", "application/json");
    auto res = http_.Do(base::Background(), req);
    EXPECT_TRUE(res.ok() && res->status == 200) << (res.ok() ? res->body : res.error().message());
    if (!res.ok()) return {};
    const std::string_view prefix = "session_token=";
    for (std::string_view cookie : res->headers.Values("Set-Cookie")) {
      if (cookie.substr(0, prefix.size()) != prefix) continue;
      cookie.remove_prefix(prefix.size());
      return std::string(cookie.substr(0, cookie.find(';')));
    }
    ADD_FAILURE() << "no sign-in cookie";
    return {};
  }

  // A connection signed in with the API key, or, given a user's sign-in token, by its cookie.
  SocketClient* Connect(const std::string& user_token = {}) {
    std::string error;
    auto client = user_token.empty()
                      ? SocketClient::Connect(server_->ws_url("/agent/ws"), server_->APIKey(), error)
                      : SocketClient::Connect(server_->ws_url("/agent/ws"), {}, error,
                                              {{"Cookie", "session_token=" + user_token}});
    if (client && !user_token.empty()) {
      auto greeting = client->Read(std::chrono::steady_clock::now() + std::chrono::seconds(10));
      EXPECT_TRUE(greeting && IsType(*greeting, "auth_success")) << (greeting ? greeting->dump() : "no greeting");
    }
    EXPECT_TRUE(client) << error;
    if (!client) return nullptr;
    clients_.push_back(std::move(client));
    return clients_.back().get();
  }

  // A session in a fresh git repository, with `options` added to its creation options;
  // empty when it was not created.
  std::string CreateSession(SocketClient& client, json options = json::object()) {
    const std::string id = base::NewUUID();
    const std::string repo = (work_.path() / id).string();
    EXPECT_TRUE(MakeGitRepo(repo));
    options["working_directory"] = repo;
    client.Send({{"type", "create_session"}, {"session_id", id}, {"options", options}});
    const bool created = client.ReadUntil([&](const json& f) { return IsType(f, "session_created") || IsType(f, "error"); },
                                          std::chrono::seconds(30));
    EXPECT_TRUE(created && IsType(client.frames().back(), "session_created")) << client.FramesText();
    client.ClearFrames();
    return created ? id : std::string();
  }

  // Sends a prompt and reads until the session is idle again after an assistant answer
  // holding `answer`. False on time-out.
  bool RunTurn(SocketClient& client, const std::string& id, const std::string& prompt, std::string_view answer,
               std::chrono::seconds bound = std::chrono::seconds(60)) {
    client.Send({{"type", "send_prompt"}, {"session_id", id}, {"prompt", prompt}});
    bool answered = false;
    return client.ReadUntil(
        [&](const json& f) {
          if (IsAssistantText(f, id, answer)) answered = true;
          return answered && IsStatus(f, id, "idle");
        },
        bound);
  }

  // The session's stored messages, read back over the socket.
  json LoadMessages(SocketClient& client, const std::string& id) {
    client.ClearFrames();
    client.Send({{"type", "load_messages"}, {"session_id", id}, {"limit", 100}});
    if (!client.ReadUntil([&](const json& f) { return IsType(f, "messages_loaded") || IsType(f, "error"); },
                          std::chrono::seconds(20))) {
      return json();
    }
    json reply = client.frames().back();
    client.ClearFrames();
    return reply.value("messages", json::array());
  }

  fixtures::MessagesApiStandIn api_;
  rezaza::testing::TempDir home_;
  rezaza::testing::TempDir work_;
  platform::httpclient::Client http_;
  std::unique_ptr<ServerProcess> server_;
  std::vector<std::unique_ptr<SocketClient>> clients_;
};

}  // namespace rezaza::e2e
