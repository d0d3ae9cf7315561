// The `mcp-server` command: the process, its database and its signals around the request
// loop.

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/fd_io.h"
#include "base/files.h"
#include "base/os_error.h"
#include "base/stop_signals.h"
#include "base/task.h"
#include "base/unique_fd.h"
#include "connectors/crypto.h"
#include "database/database.h"
#include "database/repository.h"
#include "mcp/mcp_server.h"
#include "mcp/request_loop.h"
#include "engine/session_manager.h"

namespace rezaza::mcp {
namespace {

// How long a stopped process waits for the running call to end before it leaves without
// it (the database file stays sound: SQLite survives a process that ends mid-statement).
constexpr std::chrono::milliseconds kStopGrace{700};

server::agents::Config toolServerConfig() {
  server::agents::Config config;
  config.Model = "claude-sonnet-4-20250514";
  const char* key = std::getenv("ANTHROPIC_API_KEY");
  if (key == nullptr || *key == '\0') key = std::getenv("CLAUDE_API_KEY");
  config.APIKey = key != nullptr ? key : "";
  config.MaxConcurrentSessions = 10;
  config.Verbose = false;
  config.SessionRetentionDays = 30;
  config.CleanupEnabled = true;
  config.CleanupIntervalHours = 24;
  return config;
}

base::Result<std::string> homeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_dir != nullptr &&
      *found->pw_dir != '\0') {
    return std::string(found->pw_dir);
  }
  return base::Error("$HOME is not defined");
}

// One-shot wake-ups for the command's own wait.
class Event {
 public:
  Event() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  void Set() {
    const std::uint64_t one = 1;
    (void)!::write(fd_.get(), &one, sizeof one);
  }
  int fd() const { return fd_.get(); }

 private:
  base::UniqueFd fd_;
};

// The database and what is built over it, opened on a task of its own.
struct OpenedStores {
  database::Database* db = nullptr;
  std::unique_ptr<database::Repository> repo;
  std::unique_ptr<server::agents::SessionManager> sessions;
};

}  // namespace

base::Status RunMCPServer() {
  auto home = homeDir();
  if (!home.ok()) return base::Wrap(home.error(), "failed to get home directory");

  // Standard output carries protocol lines only. The protocol keeps its own copy of the
  // descriptor, and descriptor 1 becomes standard error, so the start-up lines of the
  // database (migrations, seeding, checkpoints) and anything else printed there cannot
  // break the framing.
  base::UniqueFd protocol_out(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  if (!protocol_out.valid()) return base::SyscallError("dup stdout", errno);
  std::fflush(stdout);
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return base::SyscallError("dup2", errno);

  // SIGINT and SIGTERM are taken through a descriptor; block them before any thread of ours
  // starts so that every such thread inherits the mask.
  const sigset_t stop_signals = base::BlockStopSignals();
  base::UniqueFd signals(::signalfd(-1, &stop_signals, SFD_CLOEXEC));
  if (!signals.valid()) return base::SyscallError("signalfd", errno);

  auto [stop, stop_all] = base::WithCancel(base::Background());
  auto gate = std::make_shared<StoreGate>();
  std::unique_ptr<MCPServer> server = NewMCPServer(gate);

  Event opened_or_failed, loop_done;
  OpenedStores stores;
  std::mutex result_mu;  // Guards the two results below.
  std::optional<base::Error> open_error;
  base::Status loop_result = base::OkStatus();
  std::atomic<bool> loop_finished{false};

  const std::string config_dir = base::JoinPath(base::JoinPath(*home, ".claude"), "rezaza");
  base::Task opener([&] {
    auto db = database::Initialize(config_dir);
    if (!db.ok()) {
      base::Error err = base::Wrap(db.error(), "failed to initialize database");
      gate->Fail(err);
      {
        std::lock_guard lock(result_mu);
        open_error = err;
      }
    } else {
      stores.db = *db;
      // The tool server opens no connector credentials, so it makes and reads no key.
      stores.repo = database::NewRepository(
          **db, connectors::ConnectorKey::Unavailable(base::Error("the tool server holds no connector key")));
      stores.sessions = server::agents::NewSessionManager(toolServerConfig(), (*db)->GetDB(), stores.repo.get());
      gate->Open(Stores{stores.sessions.get(), stores.repo.get()});
    }
    opened_or_failed.Set();
  });
  base::Task loop([&, stop_ctx = stop] {
    base::Status st = ServeLines(*server, STDIN_FILENO, protocol_out.get(), stop_ctx);
    {
      std::lock_guard lock(result_mu);
      loop_result = std::move(st);
    }
    loop_finished = true;
    loop_done.Set();
  });

  base::Status result = base::OkStatus();
  for (bool waiting = true; waiting;) {
    pollfd fds[3] = {{signals.get(), POLLIN, 0}, {loop_done.fd(), POLLIN, 0}, {opened_or_failed.fd(), POLLIN, 0}};
    if (base::PollRetrying(fds, 3, -1) < 0) break;
    if (fds[0].revents != 0) break;  // a signal: success, without a message
    if (fds[1].revents != 0) {
      std::lock_guard lock(result_mu);
      result = loop_result;
      break;
    }
    if (fds[2].revents != 0) {
      std::uint64_t n;
      (void)!::read(opened_or_failed.fd(), &n, sizeof n);
      std::lock_guard lock(result_mu);
      if (open_error) {
        result = *open_error;
        waiting = false;
      }
    }
  }
  stop_all();

  // The running call ends with `stop` (posts are aborted, commands killed); give it a
  // moment, and leave without it when it does not end. At the end of input the loop is
  // done already, and the opening of the database (bounded by its own work) is let finish,
  // so a short first run still leaves a complete file.
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  while (!loop_finished && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!loop_finished) {
    if (!result.ok()) std::fprintf(stderr, "Error: %s\n", result.error().message().c_str());
    std::fflush(nullptr);
    std::_Exit(result.ok() ? 0 : 1);
  }
  loop.Join();
  opener.Join();  // the end of input waits for a complete opening
  stores.sessions.reset();
  stores.repo.reset();
  if (stores.db != nullptr) (void)stores.db->Close();
  return result;
}

}  // namespace rezaza::mcp
