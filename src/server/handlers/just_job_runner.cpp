// The task of one just job: the child, the reading of its output and its end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "base/context_fd.h"
#include "base/fd_io.h"
#include "base/process.h"
#include "server/handlers/just_job.h"

extern char** environ;

namespace rezaza::server::handlers {
namespace {

constexpr std::string_view kJustTerm = "TERM=xterm-256color";
constexpr std::size_t kJustReadChunk = 64 * 1024;
// Without a descriptor for the stop context the reader looks at it this often.
constexpr int kJustStopPollMs = 100;

// The program's environment with the job's TERM last, replacing any TERM of its own.
std::vector<std::string> justJobEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.substr(0, entry.find('=')) != "TERM") env.emplace_back(entry);
  }
  env.emplace_back(kJustTerm);
  return env;
}

int justMsUntil(base::Clock::time_point when) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - base::Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

}  // namespace

void JustLineSplitter::Feed(std::string_view data, std::string& batch) {
  while (!data.empty()) {
    const std::size_t nl = data.find('\n');
    const std::string_view part = data.substr(0, nl);
    const std::size_t room = kJustLineMaxBytes - line_.size();
    line_.append(part.substr(0, room));
    if (part.size() > room) cut_ = true;
    if (nl == std::string_view::npos) return;
    endLine(batch);
    data.remove_prefix(nl + 1);
  }
}

void JustLineSplitter::Finish(std::string& batch) {
  if (!line_.empty() || cut_) endLine(batch);
}

void JustLineSplitter::endLine(std::string& batch) {
  if (!cut_ && line_.ends_with('\r')) line_.pop_back();
  // The line feed counts towards the bound.
  if (line_.size() > kJustLineMaxBytes - 1) line_.resize(kJustLineMaxBytes - 1);
  batch.append(line_);
  batch.push_back('\n');
  line_.clear();
  cut_ = false;
}

void JustfileHandler::appendOutputLocked(JobEntry& entry, std::string_view lines) {
  if (entry.truncated) return;
  std::string& out = entry.job.output;
  const std::size_t room = out.size() >= kJustOutputMaxBytes ? 0 : kJustOutputMaxBytes - out.size();
  if (lines.size() <= room) {
    out.append(lines);
    return;
  }
  out.append(lines.substr(0, room));
  out.append(kJustTruncatedNote);
  entry.truncated = true;
}

void JustfileHandler::executeJob(const std::shared_ptr<JobEntry>& entry, const std::string& folder,
                                 const base::ContextPtr& stop) {
  std::vector<std::string> args;
  {
    std::shared_lock lock(mu_);
    args.push_back(entry->job.recipe);
    args.insert(args.end(), entry->job.args.begin(), entry->job.args.end());
  }
  auto started = base::Spawn({.path = "just",
                              .args = std::move(args),
                              .dir = folder,
                              .env = justJobEnvironment(),
                              .stdin_mode = base::Stdio::kNull,
                              .stdout_mode = base::Stdio::kPipe,
                              .stderr_mode = base::Stdio::kStdout,
                              .group = base::ProcessGroup::kNew});
  if (!started.ok()) {
    std::unique_lock lock(mu_);
    if (entry->job.status == "running") {
      entry->job.status = "failed";
      entry->job.output = "Failed to start command: " + started.error().message();
      entry->job.finished_at = base::Time::Now();
    }
    return;
  }
  base::Process& child = *started;
  base::UniqueFd out = child.TakeStdout();
  if (const int flags = ::fcntl(out.get(), F_GETFL); flags >= 0) ::fcntl(out.get(), F_SETFL, flags | O_NONBLOCK);

  // A stop (or Close) sends SIGTERM to the group, SIGKILL follows after the grace, and the
  // pipe gets a bounded while after that.
  std::optional<base::Clock::time_point> kill_at;
  std::optional<base::Clock::time_point> give_up_at;
  const auto kill_group = [&] {
    if (give_up_at) return;
    (void)child.Kill();
    give_up_at = base::Clock::now() + kJustPipeGrace;
  };
  base::ContextFd waker(stop);
  JustLineSplitter lines;
  std::string chunk(kJustReadChunk, '\0');
  std::string batch;
  bool open = true;
  while (open) {
    if (stop->Done() && !kill_at) {
      (void)child.SignalGroup(SIGTERM);
      kill_at = base::Clock::now() + kJustStopGrace;
    }
    if (kill_at && base::Clock::now() >= *kill_at) kill_group();
    if (give_up_at && base::Clock::now() >= *give_up_at) break;

    int timeout = -1;
    if (give_up_at) {
      timeout = justMsUntil(*give_up_at);
    } else if (kill_at) {
      timeout = justMsUntil(*kill_at);
    } else if (waker.fd() < 0 || !waker.ok()) {
      timeout = kJustStopPollMs;
    }
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {waker.fd(), POLLIN, 0}};
    const nfds_t n = !kill_at && waker.fd() >= 0 ? 2 : 1;
    if (base::PollRetrying(fds, n, timeout) < 0) break;

    batch.clear();
    for (;;) {
      const ssize_t got = base::ReadRetrying(out.get(), chunk.data(), chunk.size());
      if (got > 0) {
        lines.Feed(std::string_view(chunk.data(), static_cast<std::size_t>(got)), batch);
        if (batch.size() >= kJustReadChunk) break;
        continue;
      }
      if (got < 0 && errno == EAGAIN) break;
      open = false;  // every writer closed the pipe, or reading failed
      lines.Finish(batch);
      break;
    }
    if (batch.empty()) continue;
    bool running = false;
    {
      std::unique_lock lock(mu_);
      running = entry->job.status == "running";
      if (running) appendOutputLocked(*entry, batch);
    }
    // Output of a stopped job is not kept: the group goes at once.
    if (!running) kill_group();
  }
  out.Reset();

  base::Result<base::ExitStatus> status = child.Wait(stop);
  if (!status.ok() && stop->Done()) {
    (void)child.SignalGroup(SIGTERM);
    status = child.WaitFor(kJustStopGrace);
    if (!status.ok()) {
      (void)child.Kill();
      status = child.Wait();
    }
  }
  std::unique_lock lock(mu_);
  JustJob& job = entry->job;
  // A stopped job keeps the record its stop gave it.
  if (job.status != "running") return;
  job.finished_at = base::Time::Now();
  if (!status.ok()) {
    job.status = "failed";
    job.exit_code = 1;
  } else if (status->success()) {
    job.status = "completed";
    job.exit_code = 0;
  } else {
    job.status = "failed";
    job.exit_code = status->exited() ? status->code : -1;
  }
}

}  // namespace rezaza::server::handlers
