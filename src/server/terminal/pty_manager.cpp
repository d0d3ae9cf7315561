/*
 * Starts shells on pseudo-terminals, keeps them in a map by id and ends them on request, when idle
 * or at shutdown. `SpawnTerminal` checks and starts the shell, stores its session and gives it a
 * waiter task, which records the exit and closes the pseudo-terminal. Ending a terminal by request
 * or by the sweep drops the map entry and kills the processes; the waiter shares ownership of the
 * session and still completes its record. The manager's lock guards the map, and each session's
 * own lock guards its changing state.
 */
#include "server/terminal/pty_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/error.h"
#include "base/go_format.h"
#include "base/os_error.h"
#include "base/try.h"

extern char** environ;

namespace rezaza::server::terminal {
namespace {

// `stat` follows links, so a link to a shell counts as a file, while a folder does not. Whether
// the file can be executed is not tested here.
bool isExistingFile(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// "term_" and 32 lower-case hex digits.
std::string generateTerminalID() {
  auto hex = base::RandomHex(16);
  if (!hex) std::abort();  // no secure random source: nothing sound can go on
  return "term_" + *hex;
}

// Checks the shell as steps 3 to 6 of a start say; returns nothing or the refusal.
base::Status validateShell(const Config& config, const std::string& shell, bool asked_for) {
  // The text checks run before the file system is touched. "/bin/../bin/sh" is refused for its
  // "..", although it would resolve to a real file.
  if (!shell.starts_with('/')) return base::Error(fmt::format("shell must be an absolute path, got {}", base::Quote(shell)));
  if (HasInvalidShellCharacters(shell))
    return base::Error(fmt::format("shell path contains invalid characters: {}", base::Quote(shell)));
  char resolved_buf[PATH_MAX];
  if (::realpath(shell.c_str(), resolved_buf) == nullptr)
    return base::Wrap(base::PathError("lstat", shell, errno),
                      fmt::format("shell path does not exist or cannot be resolved: {}", base::Quote(shell)));
  const std::string resolved = resolved_buf;
  struct stat st;
  if (::stat(resolved.c_str(), &st) != 0)
    return base::Wrap(base::PathError("stat", resolved, errno), fmt::format("cannot stat shell {}", base::Quote(shell)));
  if (S_ISDIR(st.st_mode))
    return base::Error(fmt::format("shell path is a directory, not an executable: {}", base::Quote(shell)));
  // A non-empty list binds the default shell too. With an empty list only the default may run: if
  // that is "/bin/bash", asking for "/bin/sh" is refused, and so is another path to the same file,
  // since the strings are compared.
  if (!config.AllowedShells.empty()) {
    // An entry also matches through its own resolved path: with a merged /usr, "/bin/zsh"
    // resolves to "/usr/bin/zsh", and a link to it must still count as "/bin/zsh".
    bool ok = false;
    for (const auto& entry : config.AllowedShells) {
      char entry_buf[PATH_MAX];
      if (entry == shell || entry == resolved ||
          (::realpath(entry.c_str(), entry_buf) != nullptr && resolved == entry_buf))
        ok = true;
    }
    if (!ok) return base::Error(fmt::format("shell {} is not in the allowed shells list", base::Quote(shell)));
  } else if (asked_for && shell != config.DefaultShell) {
    return base::Error(fmt::format("shell {} is not allowed (no allowed shells configured)", base::Quote(shell)));
  }
  return base::OkStatus();
}

// An inherited variable is left out when the configuration names it, so the shell never sees both
// values. With TERM=dumb inherited and TERM=xterm configured, only TERM=xterm is passed.
std::vector<std::string> shellEnvironment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto name = entry.substr(0, entry.find('='));
    if (extra.contains(std::string(name))) continue;  // the configured value wins
    env.emplace_back(entry);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

}  // namespace

bool HasInvalidShellCharacters(std::string_view shell) {
  // The explicit length of 13 is needed to take in the final NUL; built from the bare literal, the
  // view would end before it.
  constexpr std::string_view kBad = std::string_view(";|&$`\\'\"\n\r\t \0", 13);
  return shell.find_first_of(kBad) != std::string_view::npos || shell.find("..") != std::string_view::npos;
}

std::string ResolveDefaultShell(const std::string& configured) {
  if (isExistingFile(configured)) return configured;
  const char* login = std::getenv("SHELL");
  // $SHELL must pass the same character check as a start, or else every start with the default
  // shell would be refused later. The last resort is returned without a look at the disk; if it is
  // missing, `validateShell` reports that at the start.
  if (login != nullptr && login[0] == '/' && isExistingFile(login) && !HasInvalidShellCharacters(login)) return login;
  return "/bin/bash";
}

TerminalSession::TerminalSession(std::string id, std::string agent_session_id, std::string shell,
                                 std::string working_dir, std::vector<std::string> env,
                                 std::unique_ptr<platform::pty::Pty> pty, int rows, int cols)
    : ID(std::move(id)),
      AgentSessionID(std::move(agent_session_id)),
      Shell(std::move(shell)),
      WorkingDir(std::move(working_dir)),
      Env(std::move(env)),
      CreatedAt(base::Time::Now()),
      PTYFile(std::move(pty)) {
  state_.Rows = rows;
  state_.Cols = cols;
  // Idle time counts from the creation, so a terminal that is never used still reaches the idle
  // limit.
  state_.LastActivityAt = CreatedAt;
}

// Copies the whole state under one lock, so the size, exit code and end time in the copy belong
// together.
TerminalSession::State TerminalSession::Snapshot() const {
  std::shared_lock lock(mu_);
  return state_;
}

bool TerminalSession::Ended() const {
  std::shared_lock lock(mu_);
  return state_.EndedAt.has_value();
}

void TerminalSession::Touch() {
  auto now = base::Time::Now();
  std::unique_lock lock(mu_);
  state_.LastActivityAt = now;
}

PTYManager::PTYManager(Config config)
    : config_([&] {
        config.DefaultShell = ResolveDefaultShell(config.DefaultShell);
        return std::move(config);
      }()) {
  // Started in the body, when every member that the sweep uses has been constructed.
  sweeper_ = base::Task([this](std::stop_token stop) { sweepLoop(stop); });
}

PTYManager::~PTYManager() { (void)Shutdown(); }

base::Result<std::shared_ptr<TerminalSession>> PTYManager::SpawnTerminal(const std::string& agent_session_id,
                                                                         const std::string& working_dir,
                                                                         const std::string& asked_shell) {
  // Held from the count to the insertion, so two starts at once cannot both take the last free
  // place. It also keeps `Shutdown` from slipping in between the `stopped_` test and the start of
  // the waiter.
  std::unique_lock lock(mu_);
  if (stopped_) return base::Error("terminal manager is shut down");
  // Ended terminals may still be listed but take up no place. With a limit of 2, one live and
  // three ended terminals leave room for one more.
  auto live = std::count_if(sessions_.begin(), sessions_.end(), [](const auto& kv) { return !kv.second->Ended(); });
  if (live >= config_.MaxConcurrentTerminals)
    return base::Error(fmt::format("max concurrent terminals ({}) reached", config_.MaxConcurrentTerminals));

  const std::string shell = asked_shell.empty() ? config_.DefaultShell : asked_shell;
  RZ_TRY(validateShell(config_, shell, !asked_shell.empty()));

  auto env = shellEnvironment(config_.Environment);
  auto pty = platform::pty::Pty::Start({.path = shell, .env = env, .dir = working_dir});
  if (!pty) return base::Wrap(pty.error(), "failed to start PTY");
  int rows = kDefaultRows, cols = kDefaultCols;
  if (auto size = (*pty)->Size(); size && size->rows > 0 && size->cols > 0) {
    rows = size->rows;
    cols = size->cols;
  } else {
    // A new pseudo-terminal here reports 0 x 0; give the shell the size we report, so that
    // programs in it lay out for 24 x 80 until the client resizes.
    (void)(*pty)->Resize({.rows = rows, .cols = cols});
  }
  auto session = std::make_shared<TerminalSession>(generateTerminalID(), agent_session_id, shell, working_dir,
                                                   std::move(env), std::move(*pty), rows, cols);
  sessions_[session->ID] = session;
  startWaiter(session);
  return session;
}

void PTYManager::startWaiter(const std::shared_ptr<TerminalSession>& session) {
  std::lock_guard lock(waiters_mu_);
  // Drops the entries of waiters that have finished, so the list does not grow with each terminal
  // ever started.
  std::erase_if(waiters_, [](const auto& w) { return w.first->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The task holds its own reference to the session, which keeps the pseudo-terminal valid after
  // `KillTerminal` or the sweep has removed the map entry.
  waiters_.emplace_back(done, base::Task([session, done] {
                          auto status = session->PTYFile->Wait();
                          {
                            std::unique_lock state_lock(session->mu_);
                            // A shell that ended without an exit code gets -1. If the wait itself
                            // fails, `ExitCode` stays empty, but the end time is still set so that
                            // the terminal no longer counts as live.
                            if (status) {
                              session->state_.ExitCode = status->code ? *status->code : -1;
                            }
                            session->state_.EndedAt = base::Time::Now();
                          }
                          session->PTYFile->Close();
                          // Set last, so an entry is dropped only after the end has been recorded
                          // and the pseudo-terminal closed.
                          done->store(true);
                        }));
}

base::Status PTYManager::ResizeTerminal(const std::string& id, int rows, int cols) {
  // The shared pointer is copied out so that the manager's lock is free during the resize; a kill
  // in the meantime cannot destroy the session.
  std::shared_ptr<TerminalSession> session;
  {
    std::shared_lock lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return base::Error(fmt::format("terminal session not found: {}", id));
    session = it->second;
  }
  if (!session->PTYFile) return base::Error(fmt::format("terminal PTY not available: {}", id));
  if (rows <= 0 || cols <= 0) return base::Error(fmt::format("invalid terminal size: rows={}, cols={}", rows, cols));
  if (auto st = session->PTYFile->Resize({.rows = rows, .cols = cols}); !st) return base::Wrap(st.error(), "failed to resize PTY");
  // Reached only when the resize succeeded, so the recorded size stays the old one after a
  // failure. A resize also counts as use and puts off the idle limit.
  auto now = base::Time::Now();
  std::unique_lock lock(session->mu_);
  session->state_.Rows = rows;
  session->state_.Cols = cols;
  session->state_.LastActivityAt = now;
  return base::OkStatus();
}

base::Result<std::shared_ptr<TerminalSession>> PTYManager::GetSession(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return base::Error(fmt::format("terminal session not found: {}", id));
  return it->second;
}

std::vector<std::shared_ptr<TerminalSession>> PTYManager::ListSessionsByAgent(const std::string& agent_session_id) const {
  std::vector<std::shared_ptr<TerminalSession>> out;
  std::shared_lock lock(mu_);
  for (const auto& [id, s] : sessions_)
    if (s->AgentSessionID == agent_session_id) out.push_back(s);
  return out;
}

std::vector<std::shared_ptr<TerminalSession>> PTYManager::ListAll() const {
  std::vector<std::shared_ptr<TerminalSession>> out;
  std::shared_lock lock(mu_);
  for (const auto& [id, s] : sessions_) out.push_back(s);
  return out;
}

base::Status PTYManager::KillTerminal(const std::string& id) {
  std::shared_ptr<TerminalSession> session;
  {
    std::unique_lock lock(mu_);
    auto it = sessions_.find(id);
    // A terminal may already have been swept or killed, so ending it twice succeeds.
    if (it == sessions_.end()) return base::OkStatus();
    session = std::move(it->second);
    sessions_.erase(it);
  }
  // The whole session, so that jobs the shell started end with it; the waiter records the
  // end and closes the pseudo-terminal.
  session->PTYFile->KillSession();
  return base::OkStatus();
}

Stats PTYManager::GetStats() const {
  Stats stats;
  double total = 0;
  int ended = 0;
  std::shared_lock lock(mu_);
  stats.TotalTerminalSessions = static_cast<std::int64_t>(sessions_.size());
  // Only ended terminals that are still listed enter the average: with ended ones of 10 s and 20 s
  // and one live, it is 15 s. Once the sweep removes them they no longer count. Each `Snapshot`
  // takes the session's lock inside the manager's, which is the required order.
  for (const auto& [id, s] : sessions_) {
    auto st = s->Snapshot();
    if (!st.EndedAt) {
      ++stats.ActiveTerminals;
      continue;
    }
    total += std::chrono::duration<double>(st.EndedAt->Sub(s->CreatedAt)).count();
    ++ended;
  }
  stats.AverageSessionDurationSeconds = ended > 0 ? total / ended : 0;
  return stats;
}

void PTYManager::sweep(base::Time now) {
  const auto idle_limit = std::chrono::minutes(config_.IdleTimeoutMinutes);
  std::vector<std::shared_ptr<TerminalSession>> to_kill;
  {
    std::unique_lock lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      auto st = it->second->Snapshot();
      bool remove = false;
      if (st.EndedAt) {
        // The limits are strict: a terminal that ended exactly 60 s ago stays and goes at the next
        // pass. As passes are five minutes apart, it can stay listed for about six minutes.
        remove = now.Sub(*st.EndedAt) > kEndedTerminalLinger;
      } else if (now.Sub(st.LastActivityAt) > idle_limit) {
        to_kill.push_back(it->second);
        remove = true;
      }
      it = remove ? sessions_.erase(it) : std::next(it);
    }
  }
  // Killed after the manager's lock is released, so other calls need not wait; `to_kill` keeps the
  // sessions alive after their removal from the map.
  for (const auto& s : to_kill) s->PTYFile->KillSession();
}

void PTYManager::sweepLoop(std::stop_token stop) {
  std::unique_lock lock(sweep_mu_);
  while (!stop.stop_requested()) {
    // The predicate is always false, so the wait ends only by time-out or stop request, and it is
    // the second test that tells the two apart. The first pass comes one full interval after the
    // start.
    if (sweep_cv_.wait_for(lock, stop, kSweepInterval, [] { return false; }) || stop.stop_requested()) break;
    lock.unlock();
    sweep(base::Time::Now());
    lock.lock();
  }
}

base::Status PTYManager::Shutdown() {
  std::map<std::string, std::shared_ptr<TerminalSession>> sessions;
  {
    std::unique_lock lock(mu_);
    if (stopped_) return base::OkStatus();
    // Set under the lock that `SpawnTerminal` holds throughout, so after this no session or waiter
    // can be added and the swaps below catch them all.
    stopped_ = true;
    sessions.swap(sessions_);
  }
  sweeper_.RequestStop();
  // Joined without the manager's lock, because a pass in progress may be waiting for that lock and
  // the two would block each other.
  sweeper_.Join();
  for (const auto& [id, s] : sessions) {
    s->PTYFile->Close();
    s->PTYFile->KillSession();
    {
      std::unique_lock lock(s->mu_);
      s->state_.EndedAt = base::Time::Now();
    }
    fmt::print("Closed terminal session: {}\n", id);
  }
  // Every shell is dead now, so each waiter returns promptly.
  std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, base::Task>> waiters;
  {
    std::lock_guard lock(waiters_mu_);
    waiters.swap(waiters_);
  }
  waiters.clear();
  return base::OkStatus();
}

std::vector<TerminalSessionInfo> PTYManagerAdapter::ListAllSessions() const {
  std::vector<TerminalSessionInfo> out;
  if (manager_ == nullptr) return out;
  // `ListAll` returns shared pointers, so the sessions stay valid here even if they are removed
  // from the manager meanwhile. Ended terminals still listed are included, unlike in
  // `GetActiveTerminalCount`.
  for (const auto& s : manager_->ListAll()) {
    auto st = s->Snapshot();
    out.push_back({.SessionID = s->ID,
                   .AgentSessionID = s->AgentSessionID,
                   .Shell = s->Shell,
                   .WorkingDir = s->WorkingDir,
                   .CreatedAt = s->CreatedAt,
                   .Rows = st.Rows,
                   .Cols = st.Cols,
                   .ExitCode = st.ExitCode,
                   .EndedAt = st.EndedAt});
  }
  return out;
}

int PTYManagerAdapter::GetActiveTerminalCount() const {
  if (manager_ == nullptr) return 0;
  int n = 0;
  for (const auto& s : manager_->ListAll())
    if (!s->Ended()) ++n;
  return n;
}

}  // namespace rezaza::server::terminal
