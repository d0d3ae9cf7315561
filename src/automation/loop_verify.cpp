#include "automation/loop_verify.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/context_fd.h"
#include "base/process.h"
#include "base/task.h"
#include "automation/automation_clock.h"
#include "policy/sandbox_settings.h"

extern char** environ;

namespace rezaza::server::agents {
namespace {

constexpr std::array<std::string_view, 5> kVerifyFixedEnv{"CI=1", "NO_COLOR=1", "TERM=dumb", "GIT_PAGER=cat",
                                                          "PAGER=cat"};
constexpr std::size_t kVerifyReadChunk = 64 * 1024;
// Without a context descriptor the reader looks at its stop signal this often.
constexpr int kVerifyReadPollMs = 50;

std::string_view verifyTrim(std::string_view s) {
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view envName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The command's output: everything up to the head bound, then a rolling tail.
class VerifyOutput {
 public:
  void Append(std::string_view data) {
    if (head_.size() < kVerifyOutputHeadBytes) {
      const std::size_t take = std::min(data.size(), kVerifyOutputHeadBytes - head_.size());
      head_.append(data.substr(0, take));
      data.remove_prefix(take);
    }
    if (data.empty()) return;
    tail_.append(data);
    if (tail_.size() > 2 * kVerifyOutputTailBytes) {
      const std::size_t cut = tail_.size() - kVerifyOutputTailBytes;
      dropped_ += cut;
      tail_.erase(0, cut);
    }
  }
  std::string Text() && {
    if (dropped_ == 0) return std::move(head_) + tail_;
    return fmt::format("{}\n... ({} bytes omitted) ...\n{}", head_, dropped_, tail_);
  }

 private:
  std::string head_, tail_;
  std::size_t dropped_ = 0;
};

// Reads `fd` until its end or until `stop` ends.
void readOutput(int fd, const base::ContextPtr& stop, VerifyOutput& out) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  base::ContextFd waker(stop);
  std::string buf(kVerifyReadChunk, '\0');
  while (!stop->Done()) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {waker.fd(), POLLIN, 0}};
    const nfds_t n = waker.fd() >= 0 ? 2 : 1;
    const int timeout = waker.fd() >= 0 && waker.ok() ? -1 : kVerifyReadPollMs;
    if (::poll(fds, n, timeout) < 0 && errno != EINTR) return;
    for (;;) {
      const ssize_t got = ::read(fd, buf.data(), buf.size());
      if (got > 0) {
        out.Append(std::string_view(buf.data(), static_cast<std::size_t>(got)));
        continue;
      }
      if (got == 0) return;  // every writer closed the pipe
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return;
    }
  }
}

}  // namespace

std::vector<std::string> LoopVerifyEnvironment(std::vector<std::string> base, bool sandboxed) {
  if (base.empty()) {
    for (char** e = environ; *e != nullptr; ++e) base.emplace_back(*e);
  }
  if (sandboxed) StripSandboxCredentials(base);
  // Later entries win: a name set here replaces the program's own value.
  std::erase_if(base, [](const std::string& entry) {
    for (std::string_view fixed : kVerifyFixedEnv) {
      if (envName(entry) == envName(fixed)) return true;
    }
    return false;
  });
  for (std::string_view fixed : kVerifyFixedEnv) base.emplace_back(fixed);
  return base;
}

LoopVerifyResult RunLoopVerify(const LoopVerifyRun& run) {
  const std::string command(verifyTrim(run.command));
  if (command.empty()) return {};
  const std::shared_ptr<AutomationClock> clock = run.clock ? run.clock : SystemAutomationClock();
  const base::ContextPtr life = run.life ? run.life : base::Background();

  auto child = base::Spawn({.path = "bash",
                            .args = {"-lc", command},
                            .dir = run.dir,
                            .env = LoopVerifyEnvironment({}, run.sandboxed),
                            .stdin_mode = base::Stdio::kNull,
                            .stdout_mode = base::Stdio::kPipe,
                            .stderr_mode = base::Stdio::kStdout,
                            .group = base::ProcessGroup::kNew});
  if (!child.ok()) return {false, "\n(" + child.error().message() + ")"};
  base::Process& process = *child;
  base::UniqueFd out = process.TakeStdout();

  VerifyOutput output;
  std::optional<base::Result<base::ExitStatus>> status;
  std::atomic<bool> exited{false};
  // Ends when the command has ended (or the automation closes).
  auto [ended, mark_ended] = base::WithCancel(life);
  auto [read_done, mark_read] = base::WithCancel(base::Background());
  auto [stop_reading, stop_reader] = base::WithCancel(base::Background());
  {
    base::Task reader([&, fd = out.get()] {
      readOutput(fd, stop_reading, output);
      mark_read();
    });
    base::Task waiter([&] {
      status = process.Wait();
      exited.store(true);
      mark_ended();
    });

    const bool limit_passed = clock->Sleep(run.limit, ended);
    bool timed_out = false;
    if (!exited.load()) {
      // Out of time (or shutting down): the whole group goes, grandchildren included.
      (void)process.Kill();
      timed_out = limit_passed;
    }
    waiter.Join();
    // A grandchild that escaped the group may still hold the pipe: it gets a bounded while.
    if (clock->Sleep(kVerifyPipeGrace, read_done)) stop_reader();
    reader.Join();
    mark_ended();
    stop_reader();

    std::string text = std::move(output).Text();
    if (timed_out) {
      return {false, text + "\n... (verify command timed out after " + base::FormatDuration(run.limit) + ")"};
    }
    if (!status || !status->ok()) {
      const std::string why = status ? status->error().message() : "the command was not waited for";
      return {false, text + "\n(" + why + ")"};
    }
    if ((*status)->success()) return {true, text};
    return {false, fmt::format("{}\n(exit code {})", text, (*status)->exited() ? (*status)->code : -1)};
  }
}

}  // namespace rezaza::server::agents
