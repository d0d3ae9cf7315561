// Programs on a pseudo-terminal (shell terminals): start with a size, environment and
// working folder; read the output, write input, resize, signal, wait for the exit status.
//
// Threading: one thread may Read while others Write, Resize, Signal or Close; Wait may run
// on its own thread. The destructor ends the child (its whole process group) and reaps it
// unless Wait already did; it must not race a running Read or Write.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace rezaza::platform::pty {

struct WinSize {
  int rows = 0;
  int cols = 0;
};

struct Options {
  std::string path;               // the program; without a '/' it is looked up in PATH
  std::vector<std::string> args;  // arguments after the program name
  // The whole environment as "NAME=value"; nullopt: this process's environment.
  std::optional<std::vector<std::string>> env;
  std::string dir;                // working folder; "": the current one
  std::optional<WinSize> size;    // none: left as the system makes it
};

struct ExitStatus {
  std::optional<int> code;    // the exit status, when the program exited
  std::optional<int> signal;  // the signal that ended it
};

class Pty {
 public:
  // Fails with Go's wording, e.g. "fork/exec /no/such: no such file or directory" or
  // "chdir /missing: no such file or directory".
  static base::Result<std::unique_ptr<Pty>> Start(const Options& options);
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // Blocks until output is available. 0 means the end: the program's side of the
  // terminal closed (it exited), or Close was called. The terminal turns "\n" into "\r\n".
  base::Result<std::size_t> Read(char* buf, std::size_t size);
  base::Status Write(std::string_view data);
  base::Status Resize(WinSize size);
  base::Result<WinSize> Size() const;
  // Sends `signal` to the program; fails with "os: process already finished" once reaped.
  base::Status Signal(int signal);
  base::Status Kill();
  // SIGKILL to every process of the program's session: the program, its process group and
  // the jobs an interactive shell put in groups of their own. A no-op once reaped.
  void KillSession();
  // Blocks until the program ends and reaps it; later calls return the same status.
  base::Result<ExitStatus> Wait();
  // Ends reads and writes at once; the program keeps running.
  void Close();

  pid_t pid() const { return pid_; }

 private:
  Pty(pid_t pid, base::UniqueFd master, base::UniqueFd wake);
  base::Status WaitFor(short events);

  const pid_t pid_;
  base::UniqueFd master_;
  base::UniqueFd wake_;  // eventfd written by Close
  std::atomic<bool> closed_{false};

  std::mutex wait_mu_;  // Serialises Wait; guards status_.
  std::optional<ExitStatus> status_;
  mutable std::mutex state_mu_;  // Guards reaped_.
  bool reaped_ = false;
};

}  // namespace rezaza::platform::pty
