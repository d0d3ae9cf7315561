// Stand-ins for the agent socket tests and its fuzz target: an engine holding live sessions
// in a table, and a connection that records the frames written to it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agentsocket/agent_conn.h"
#include "engine/agent_session.h"
#include "engine/session_engine.h"

namespace rezaza::server::agents::testing {

// Lets the agent socket code run with no real engine or network behind it. FakeEngine keeps its
// sessions in a map that Add fills and GetSession reads under one mutex; its prompt, interrupt,
// end and delete calls report success and leave that map alone. RecordingConn appends written
// frames to a list, which frames() returns as a copy taken under the lock, so a caller can inspect
// it while writes go on.
class FakeEngine final : public SessionEngine {
 public:
  // Adding an id again replaces the map entry, while holders of the earlier pointer keep the old
  // session.
  std::shared_ptr<AgentSession> Add(const std::string& id) {
    Session record;
    record.ID = id;
    record.Status = "idle";
    auto s = std::make_shared<AgentSession>(std::move(record));
    std::lock_guard lock(mu_);
    sessions_[id] = s;
    return s;
  }
  base::Result<std::shared_ptr<AgentSession>> GetSession(std::string_view id) override {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(std::string(id));
    if (it == sessions_.end()) return base::Error("session not found: " + std::string(id));
    return it->second;
  }
  base::Result<std::shared_ptr<AgentSession>> CreateSession(std::string_view id, const SessionOptions&) override {
    return Add(std::string(id));
  }
  base::Status SendPrompt(std::string_view, std::string_view, std::optional<std::string>) override {
    return base::Status();
  }
  base::Status InterruptSession(std::string_view) override { return base::Status(); }
  base::Status EndSession(std::string_view) override { return base::Status(); }
  base::Status DeleteSession(std::string_view) override { return base::Status(); }
  base::Result<std::optional<std::string>> ProjectPath(std::string_view id) override {
    std::lock_guard lock(mu_);
    auto it = project_paths.find(std::string(id));
    // An id with no stored project is a success holding nullopt, not an error as in GetSession.
    if (it == project_paths.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  // Stored projects by id, as ProjectPath answers them.
  std::map<std::string, std::string> project_paths;

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<AgentSession>> sessions_;
};

class RecordingConn final : public AgentConn {
 public:
  base::Status WriteText(std::string_view frame) override {
    std::lock_guard lock(mu_);
    frames_.emplace_back(frame);
    return base::Status();
  }
  void Close() override {
    std::lock_guard lock(mu_);
    // Closing just sets the flag: later writes are still recorded.
    closed_ = true;
  }
  const std::string& RemoteAddr() const override { return addr_; }
  // The object's address is the identity, so two live connections differ.
  const void* id() const override { return this; }

  std::vector<std::string> frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  const std::string addr_ = "127.0.0.1:40000";
  mutable std::mutex mu_;
  std::vector<std::string> frames_;
  bool closed_ = false;
};

}  // namespace rezaza::server::agents::testing
