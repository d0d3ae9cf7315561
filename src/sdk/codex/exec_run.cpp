// One `codex exec` turn: the command line, the child, and the event lines it prints.
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/core.h>

#include "base/context_fd.h"
#include "base/json.h"
#include "base/process.h"
#include "base/try.h"
#include "sdk/claude/transport/json_line_reader.h"
#include "sdk/codex/codex.h"

extern char** environ;

namespace rezaza::sdk::codex {
namespace {

using sdk::claude::transport::JSONLineReader;

// Bounds of what the child can make us hold.
constexpr std::int64_t kMaxEventLineBytes = 64 << 20;
constexpr std::int64_t kMaxStderrLineBytes = 64 << 10;
constexpr std::size_t kStderrTailBytes = 8 << 10;  // kept for the error of a failed exit

// The last lines of the child's stderr, at most kStderrTailBytes of them.
class StderrTail {
 public:
  // Each line is cut to kStderrTailBytes first, so the newest line alone always fits and the loop
  // drops only older ones. With lines of 5000, 3000 and 1000 bytes the sum is 9000, over 8192, so
  // the first goes and 4000 bytes stay.
  void Add(std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line.substr(0, kStderrTailBytes));
    bytes_ += lines_.back().size();
    while (bytes_ > kStderrTailBytes) {
      bytes_ -= lines_.front().size();
      lines_.pop_front();
    }
  }
  // Joins the kept lines with newlines, which bytes_ does not count.
  std::string Text() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const std::string& line : lines_) {
      if (!out.empty()) out.push_back('\n');
      out += line;
    }
    return out;
  }

 private:
  mutable std::mutex mu_;  // Guards everything below.
  std::deque<std::string> lines_;
  std::size_t bytes_ = 0;
};

// `-c key=value` for each configuration value; an object becomes its dotted keys, so that
// the CLI reads every value as TOML (JSON scalars and arrays are TOML as they stand).
base::Status addConfig(std::vector<std::string>& args, const std::string& key, const base::json::Value& value) {
  if (value.is_object()) {
    for (const auto& [sub, item] : value.items()) RZ_TRY(addConfig(args, key + "." + sub, item));
    return base::OkStatus();
  }
  args.push_back("-c");
  args.push_back(key + "=" + RZ_TRY(base::json::Marshal(value, {.escape_html = false})));
  return base::OkStatus();
}

// The child's environment: ours, with the values of `extra` put in place of variables of the same
// name, then the names of `extra` that we do not have.
std::vector<std::string> childEnv(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  std::set<std::string, std::less<>> replaced;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    const std::string name(entry.substr(0, entry.find('=')));
    if (auto it = extra.find(name); it != extra.end()) {
      env.push_back(name + "=" + it->second);
      replaced.insert(name);
    } else {
      env.emplace_back(entry);
    }
  }
  for (const auto& [name, value] : extra) {
    if (!replaced.contains(name)) env.push_back(name + "=" + value);
  }
  return env;
}

}  // namespace

base::Status Exec::Run(const base::ContextPtr& ctx, const ExecTurn& turn,
                       const std::function<void(const ThreadEvent&)>& on_event) const {
  std::vector<std::string> args = {"exec", "--experimental-json"};
  for (const auto& [key, raw] : Config) {
    base::json::Value value = RZ_TRY_WRAP(raw.Parse(), "codex exec: config " + key);
    RZ_TRY(addConfig(args, key, value));
  }
  // Overrides are passed on as they stand, after the values from Config.
  for (const std::string& item : ConfigOverrides) {
    args.push_back("-c");
    args.push_back(item);
  }
  if (!turn.WorkingDirectory.empty()) {
    args.push_back("--cd");
    args.push_back(turn.WorkingDirectory);
  }
  if (turn.SkipGitRepoCheck) args.push_back("--skip-git-repo-check");
  std::string prompt;
  for (const UserInput& input : turn.Input) {
    if (input.Type == "local_image") {
      args.push_back("--image");
      args.push_back(input.Path);
    } else if (!input.Text.empty()) {
      if (!prompt.empty()) prompt += "\n\n";
      prompt += input.Text;
    }
  }
  // The prompt is the user's text: after "--" it can never be read as an option.
  args.push_back("--");
  args.push_back(prompt);
  Log.Debug(fmt::format("running {} exec with {} arguments", ExecutablePath, args.size()));

  base::Process child = RZ_TRY(base::Spawn({.path = ExecutablePath,
                                            .args = args,
                                            .dir = turn.WorkingDirectory,
                                            .env = childEnv(Env),
                                            .stdin_mode = base::Stdio::kNull,
                                            .stdout_mode = base::Stdio::kPipe,
                                            .stderr_mode = base::Stdio::kPipe,
                                            .group = base::ProcessGroup::kNew}));

  // Declared before the thread, which holds a reference to it and so must end first.
  StderrTail tail;
  // The drain has a context of its own, not `ctx`: cancelling the turn does not stop the reading
  // of stderr, only stop_drain does.
  auto [drain_ctx, stop_drain] = base::WithCancel(base::Background());
  // Stderr needs its own thread: if this one read only stdout, a child that fills the stderr pipe
  // would block and its events would stop.
  std::jthread stderr_reader([err_fd = child.stderr_fd(), &tail, drain = drain_ctx] {
    base::ContextFd wake(drain);
    JSONLineReader reader(err_fd, kMaxStderrLineBytes, wake.fd(), JSONLineReader::OnWake::kDrain);
    for (;;) {
      base::Result<std::string_view> line = reader.ReadLine();
      if (line) {
        // A line over the limit is left out of the tail and reading goes on; any other error, end
        // of stream included, ends the thread.
        tail.Add(*line);
      } else if (!sdk::claude::transport::IsLineTooLong(line.error())) {
        return;
      }
    }
  });

  base::Status result = base::OkStatus();
  {
    base::ContextFd wake(ctx);
    JSONLineReader reader(child.stdout_fd(), kMaxEventLineBytes, wake.fd());
    for (;;) {
      base::Result<std::string_view> line = reader.ReadLine();
      if (!line) {
        // Cancellation is checked first, so the caller gets the context's error and not the read
        // error that came with it. A plain end of stream leaves `result` OK, and the exit status
        // decides.
        if (ctx->Done()) {
          result = ctx->Err();
        } else if (!sdk::claude::transport::IsEndOfStream(line.error())) {
          result = base::Wrap(line.error(), "codex exec: read output");
        }
        break;
      }
      if (line->find_first_not_of(" \t\r") == std::string_view::npos) continue;
      base::Result<ThreadEvent> event = ParseThreadEvent(*line);
      if (!event) {
        result = event.error();
        break;
      }
      // An exception must not leave this function here: it would skip the Kill, Wait and
      // stop_drain below.
      try {
        on_event(*event);
      } catch (const std::exception& e) {
        result = base::Errorf("codex exec: event callback failed: {}", e.what());
        break;
      } catch (...) {
        result = base::Error("codex exec: event callback failed");
        break;
      }
    }
  }
  // After a failure nobody reads stdout any more, so a child left running could block on a full
  // pipe and never exit.
  if (!result) (void)child.Kill();
  base::Result<base::ExitStatus> status = child.Wait(ctx);
  // The context can also end during the wait, for example when the child has closed stdout but
  // still runs. It is then killed and waited for without a context, so that it is reaped; an
  // earlier error in `result` is kept.
  if (!status && ctx->Done()) {
    (void)child.Kill();
    status = child.Wait();
    if (result) result = ctx->Err();
  }
  // Stopped only after the wait, so that the reader runs for as long as the child does. The stop
  // is needed because a process started by the child may hold the pipe open, and end of stream
  // would then not come. The join comes before tail.Text(), so the tail is complete when read.
  stop_drain();
  stderr_reader.join();
  // Our own error goes first: after a Kill the exit status would only tell of that kill.
  if (!result) return result;
  if (!status) return base::Wrap(status.error(), "codex exec");
  if (!status->success()) {
    std::string text = tail.Text();
    return base::Errorf("codex exec: {}{}{}", status->ToString(), text.empty() ? "" : ": ", text);
  }
  Log.Debug("codex exec finished");
  return base::OkStatus();
}

}  // namespace rezaza::sdk::codex
