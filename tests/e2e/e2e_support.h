// The program as a user starts it, for end-to-end tests: `rezaza` run as a child with a
// temporary HOME and a free loopback port, the agent CLI found on PATH (the pinned Claude Code
// CLI, or a stand-in), and the agent socket reached with real WebSocket clients.
//
// Threading: a ServerProcess is used from the test's thread; its output is drained by a
// thread of its own. A SocketClient belongs to one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "platform/websocket/conn.h"

namespace rezaza::e2e {

using json = nlohmann::json;


struct ServerOptions {
  std::string home;
  // Put first on PATH: the folder holding the `claude` the sessions run.
  std::string cli_dir;
  // Further "KEY=value" entries, added last (they win).
  std::vector<std::string> env;
};

class ServerProcess {
 public:
  // Starts the program and waits (at most `kStartTimeout`) until it serves. Null with
  // `error` set when it did not come up.
  static std::unique_ptr<ServerProcess> Start(const ServerOptions& options, std::string& error);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  static constexpr auto kStartTimeout = std::chrono::seconds(30);

  const std::string& address() const { return address_; }  // "127.0.0.1:<port>"
  std::string http_url(std::string_view path) const { return "http://" + address_ + std::string(path); }
  std::string ws_url(std::string_view path) const { return "ws://" + address_ + std::string(path); }
  pid_t pid() const { return child_.pid(); }
  // The API key written at first start (HOME/.claude/rezaza/.secret).
  std::string APIKey() const;

  // SIGTERM and a wait for the exit; true when it exited by itself within the bound.
  bool Stop(std::chrono::seconds bound = std::chrono::seconds(20));
  // SIGKILL and a reap: no shutdown of any kind runs.
  void Kill();
  // What it printed on stdout and stderr (the newest part).
  std::string Output() const;

  // The process ids whose parent is this program.
  std::vector<pid_t> Children() const;
  // Resident memory in KiB (VmRSS), -1 when unreadable.
  long RssKiB() const;

 private:
  ServerProcess() = default;
  void drain(int fd);

  std::string home_;
  std::string address_;
  base::Process child_;

  mutable std::mutex mu_;  // Guards everything below.
  std::condition_variable cv_;
  std::string output_;
  bool eof_ = false;

  std::thread drainer_;  // Last.
};

// Direct children of `parent` (from /proc), unreaped ones included.
std::vector<pid_t> ChildrenOf(pid_t parent);
// The command line of `pid` with NULs as blanks; empty when it is gone.
std::string CommandLine(pid_t pid);
bool Alive(pid_t pid);
// The live processes whose working folder lies in `dir`.
std::vector<pid_t> ProcessesIn(const std::string& dir);

// A client of the agent socket.
class SocketClient {
 public:
  // Dials `url` with `headers` (Origin, Cookie, ...) and, when `token` is not empty, signs
  // in with it and checks the answer. Null with `error` set on failure.
  static std::unique_ptr<SocketClient> Connect(const std::string& url, const std::string& token, std::string& error,
                                               std::vector<std::pair<std::string, std::string>> headers = {});

  bool Send(const json& message);
  // The next frame before `deadline`; nullopt on time-out or a broken connection.
  std::optional<json> Read(std::chrono::steady_clock::time_point deadline);
  // The next frame's text as it came, undecoded; nullopt as for Read.
  std::optional<std::string> ReadText(std::chrono::steady_clock::time_point deadline);
  // Reads (at most `bound`) until `done` holds for a frame; every frame read is appended to
  // `frames()`. False on time-out or a broken connection.
  bool ReadUntil(const std::function<bool(const json&)>& done, std::chrono::seconds bound);
  const std::vector<json>& frames() const { return frames_; }
  std::string FramesText() const;
  void ClearFrames() { frames_.clear(); }
  void Close();
  platform::websocket::Conn& conn() { return *conn_; }

 private:
  std::shared_ptr<platform::websocket::Conn> conn_;
  std::vector<json> frames_;
};

// Frame predicates.
bool IsType(const json& f, std::string_view type);
bool IsStatus(const json& f, std::string_view session_id, std::string_view status);
// An assistant agent_message whose content mentions `text`.
bool IsAssistantText(const json& f, std::string_view session_id, std::string_view text);

// A fresh git repository at `dir` with one commit; false when git failed.
bool MakeGitRepo(const std::string& dir);

// The free port of a loopback socket bound to port 0 and closed again.
int FreePort();

}  // namespace rezaza::e2e
