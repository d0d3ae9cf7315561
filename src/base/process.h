// Child processes: start a program with its argv, environment, working folder, standard
// streams and process group; signal or kill it (or its whole group); wait for it with a
// context or a time limit; read how it ended.
//
//   auto child = RZ_TRY(base::Spawn({.path = cli_path, .args = args, .dir = workdir,
//                                    .stdin_mode = base::Stdio::kPipe,
//                                    .stdout_mode = base::Stdio::kPipe,
//                                    .group = base::ProcessGroup::kNew}));
//   ... read child.stdout_fd() ...
//   base::ExitStatus st = RZ_TRY(child.Wait(ctx));
//
// Every descriptor this code opens is close-on-exec, and a child starts with only its three
// standard streams open, so children never inherit stray pipes. A child gets SIGKILL when
// this process dies, however it dies (SIGKILL included), whichever thread called Spawn:
// children are forked from one thread that lives as long as the process (spawner.h).
// Groups of their own are recorded while they live when child_groups.h asks for it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace rezaza::base {

enum class ProcessGroup {
  kInherit,  // the child stays in this process's group
  kNew,      // the child leads a new group (its id is the child's pid)
};

// Where one standard stream of the child goes.
enum class Stdio {
  kNull,     // /dev/null
  kInherit,  // this process's own stream
  kPipe,     // a pipe whose other end the Process holds
  kStdout,   // stderr only: the same place as stdout ("2>&1")
};

struct SpawnOptions {
  // The program. A name without "/" is looked up in this process's $PATH (LookPath);
  // a relative path with "/" is taken from `dir`. argv[0] is `path` as given.
  std::string path;
  std::vector<std::string> args;  // argv[1...]
  std::string dir;                // working folder; empty: this process's
  // The child's whole environment as "KEY=value" entries; absent: this process's.
  std::optional<std::vector<std::string>> env;
  Stdio stdin_mode = Stdio::kNull;
  Stdio stdout_mode = Stdio::kNull;
  Stdio stderr_mode = Stdio::kNull;
  ProcessGroup group = ProcessGroup::kInherit;
};

// How a child ended: an exit code or a terminating signal.
struct ExitStatus {
  int code = -1;    // the exit code; -1 when a signal ended the child
  int signal = 0;   // the terminating signal; 0 when the child exited
  bool core_dumped = false;

  bool exited() const { return signal == 0; }
  bool success() const { return signal == 0 && code == 0; }
  // Go's text: "exit status 3", "signal: killed", "signal: segmentation fault (core dumped)".
  std::string ToString() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// Kind of the error for a child that did not exit with status 0 (Go's exec.ExitError);
// its text is ExitStatus::ToString() and it carries the ExitStatus as detail.
inline constexpr std::string_view kExitErrorKind = "ExitError";
Error ExitError(const ExitStatus& status);

// Go's name of a signal: "killed", "terminated", "interrupt"; "signal 40" when unknown.
std::string SignalName(int sig);

// An owned child. Move-only; the destructor kills the child (with its group when it leads
// one) with SIGKILL, reaps it and closes the pipes, unless Release() was called.
//
// Threading: pid, Wait*, Signal*, Kill and exit_status are safe from any thread at the
// same time (one of the waiters reaps, all see the same status). The stream members
// (the *_fd accessors, Take*, Close*, WriteStdin) belong to one thread at a time; close a
// stream only when no thread is blocked on it (kill the child or group to end a blocked
// read: the pipe then reports end of file).
class Process {
 public:
  Process();  // an empty handle: valid() is false
  ~Process();
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool valid() const { return state_ != nullptr; }
  pid_t pid() const;
  // True when the child leads its own process group.
  bool has_group() const;
  // A descriptor that becomes readable (poll) once the child has ended, for event loops;
  // -1 on systems without pidfd. Reap with Wait* afterwards.
  int exit_fd() const;

  // The parent's ends of the pipes; -1 when that stream is not a pipe (or was closed or
  // taken). Reads and writes on them block; they are close-on-exec.
  int stdin_fd() const;
  int stdout_fd() const;
  int stderr_fd() const;
  // Hands a pipe end over to the caller (empty when there is none).
  UniqueFd TakeStdin();
  UniqueFd TakeStdout();
  UniqueFd TakeStderr();
  // Closing stdin tells the child its input ended. All are harmless when already closed.
  void CloseStdin();
  void CloseStdout();
  void CloseStderr();
  // Writes all of `data` to the stdin pipe. A child that closed its input gives
  // "write |1: broken pipe" and never a SIGPIPE for this process.
  Status WriteStdin(std::string_view data);

  // Sends `sig` to the child only. After the child was reaped: "os: process already finished".
  Status Signal(int sig);
  // Sends `sig` to the child's whole group; fails with "process has no group of its own"
  // unless it was started with ProcessGroup::kNew. Works after the leader was reaped, as
  // long as any member is left ("os: process already finished" when none is).
  Status SignalGroup(int sig);
  // SIGKILL to the group when the child leads one, else to the child.
  Status Kill();

  // Waits for the child to end, reaps it and returns how it ended; later calls return the
  // same status. When `ctx` ends first, returns ctx->Err() and leaves the child running
  // and unreaped. Fails (e.g. "wait: no child processes") only when something else
  // reaped the child.
  Result<ExitStatus> Wait(const ContextPtr& ctx);
  Result<ExitStatus> Wait();
  // As Wait, giving up after `timeout` with "context deadline exceeded"
  // (IsDeadlineExceeded) and the child left running.
  Result<ExitStatus> WaitFor(Clock::duration timeout);
  // The status once the child has been reaped; never blocks and never reaps.
  std::optional<ExitStatus> exit_status() const;

  // Gives up ownership: the child is neither killed nor reaped by this handle, which
  // becomes empty; the parent's pipe ends are closed.
  void Release();

 private:
  friend Result<Process> Spawn(const SpawnOptions& options);
  struct State;
  explicit Process(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Starts a child. Fails without a child when the program cannot run, with Go's texts:
// `exec: "x": executable file not found in $PATH` (kind kExecNotFoundKind, from LookPath),
// "fork/exec /path: no such file or directory" (or "permission denied", "exec format
// error", ...), "chdir /dir: no such file or directory" for a missing working folder.
Result<Process> Spawn(const SpawnOptions& options);

}  // namespace rezaza::base
