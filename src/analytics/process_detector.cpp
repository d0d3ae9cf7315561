/*
 * Runs a process listing and picks CLI processes and background shells out of its text. A detector
 * first looks at its cached list under the lock, then runs its command with the lock released,
 * parses the output and stores the result. Both parsers use one line walker, which splits a line
 * into columns and joins the command back together. A failed run becomes an empty list and leaves
 * the cache as it was. Callers of the process detector share a run in progress, while the shell
 * detector runs its command once per caller that misses.
 */
#include "analytics/process_detector.h"

#include <utility>

#include "base/context.h"
#include "base/run_capture.h"

namespace rezaza::analytics {

namespace {

// ps aux prints 11 columns with the command last, so the command starts at index 10. The header
// row has 11 too and is dropped later by the command filters.
constexpr std::size_t kMinListingFields = 11;
// Dropping lines with "grep" also drops the sh that runs this pipeline, since its own command text
// contains the word. When no line is left the last grep exits with 1; the detector gives an empty
// list either way.
constexpr std::string_view kShellPipeline =
    "ps aux | grep -E 'bash|sh' | grep -v grep | grep -v '/bin/bash' | grep -v '/bin/sh'";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The listing's lines with at least 11 fields, as (fields, command of fields 11 onward).
template <class Fn>
void ForEachListingLine(std::string_view output, Fn&& fn) {
  std::size_t start = 0;
  while (start <= output.size()) {
    const std::size_t nl = output.find('\n', start);
    std::string_view line = TrimSpace(output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    // One past the end stops the loop after a last line that has no newline. For a one-letter
    // line, a newline and another letter, start goes 0, 2, 4 with a size of 3.
    start = nl == std::string_view::npos ? output.size() + 1 : nl + 1;
    if (line.empty()) continue;
    std::vector<std::string_view> fields = Fields(line);
    if (fields.size() < kMinListingFields) continue;
    std::string command;
    for (std::size_t i = kMinListingFields - 1; i < fields.size(); ++i) {
      if (!command.empty()) command += ' ';
      command.append(fields[i]);
    }
    fn(fields, command);
  }
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool IsClaudeCommand(std::string_view command) {
  if (!Contains(command, "claude")) return false;
  // These words rule a command out wherever they stand, arguments included, and before the
  // accepting tests.
  for (std::string_view excluded : {"chrome_crashpad_handler", "create-claude-config", "chats-mobile", "analytics",
                                    "/Applications/Claude.app", "npm start", "grep"}) {
    if (Contains(command, excluded)) return false;
  }
  // The name must be the whole command, have a space after it or a slash before it:
  // "/opt/bin/claude" passes, "claude-helper" does not.
  return TrimSpace(command) == "claude" || Contains(command, "claude --") || Contains(command, "claude ") ||
         Contains(command, "/claude") || Contains(command, "bin/claude");
}

std::string WorkingDirOf(std::string_view command) {
  const std::size_t at = command.find("--cwd");
  if (at == std::string_view::npos) return "unknown";
  // Both spellings work: "--cwd /srv/app" gives the word "/srv/app", and "--cwd=/srv/app" gives
  // "=/srv/app", which loses its "=" below. Only the first word is used, so the value ends at the
  // first space.
  std::vector<std::string_view> words = Fields(TrimSpace(command.substr(at + 5)));
  if (words.empty()) return "unknown";
  std::string_view w = words.front();
  while (!w.empty() && w.front() == '=') w.remove_prefix(1);
  while (!w.empty() && w.back() == '=') w.remove_suffix(1);
  return std::string(w);
}

// The digits of the first "shell-<digits>" in `command`.
std::string ShellIDOf(std::string_view command) {
  for (std::size_t at = command.find("shell-"); at != std::string_view::npos; at = command.find("shell-", at + 1)) {
    std::size_t end = at + 6;
    while (end < command.size() && command[end] >= '0' && command[end] <= '9') ++end;
    // A match without digits is passed over: "shell-x shell-42" gives "42".
    if (end > at + 6) return std::string(command.substr(at + 6, end - at - 6));
  }
  return {};
}

ListingRunner Runner(base::SpawnOptions spawn) {
  return [spawn = std::move(spawn)]() -> base::Result<std::string> {
    // The time limit starts anew with each call of the runner, not when the runner is made.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kProcessListTimeout);
    auto captured = base::RunCapture(ctx, spawn, {.max_bytes = kMaxProcessListBytes});
    cancel();
    if (!captured) return captured.error();
    if (auto failed = captured->Check(); !failed) return failed.error();
    return std::move(captured->stdout_text);
  };
}

}  // namespace

ListingRunner PsRunner() {
  return Runner({.path = "ps", .args = {"aux"}, .stdout_mode = base::Stdio::kPipe, .group = base::ProcessGroup::kNew});
}

ListingRunner ShellPipelineRunner() {
  // The new process group holds sh together with the ps and greps it starts, so one signal to the
  // group can reach them all.
  return Runner({.path = "sh",
                 .args = {"-c", std::string(kShellPipeline)},
                 .stdout_mode = base::Stdio::kPipe,
                 .group = base::ProcessGroup::kNew});
}

std::vector<Process> ParseProcessOutput(std::string_view output, const base::Time& now) {
  std::vector<Process> out;
  ForEachListingLine(output, [&](const std::vector<std::string_view>& fields, std::string& command) {
    if (!IsClaudeCommand(command)) return;
    Process p;
    p.PID = std::string(fields[1]);
    // Must come before the command is moved into the record.
    p.WorkingDir = WorkingDirOf(command);
    p.Command = std::move(command);
    p.StartTime = now;
    p.Status = "running";
    p.User = std::string(fields[0]);
    out.push_back(std::move(p));
  });
  return out;
}

std::vector<BackgroundShell> ParseShellOutput(std::string_view output, const base::Time& now) {
  std::vector<BackgroundShell> out;
  ForEachListingLine(output, [&](const std::vector<std::string_view>& fields, std::string& command) {
    std::string id = ShellIDOf(command);
    // A "-c" shell is kept even without an id, so ShellID may be empty; other commands need an id
    // and must not mention grep.
    const bool keep = Contains(command, "bash -c") || Contains(command, "sh -c") ||
                      (!id.empty() && !Contains(command, "grep"));
    if (!keep) return;
    BackgroundShell s;
    s.ShellID = std::move(id);
    s.PID = std::string(fields[1]);
    s.Command = std::move(command);
    s.Status = fields[2] == "0.0" ? "idle" : "running";
    s.StartTime = now;
    s.WorkingDir = "unknown";
    out.push_back(std::move(s));
  });
  return out;
}

base::Result<std::vector<Process>> ProcessDetector::DetectRunningClaudeProcesses() {
  // Taken before the run, so the age counts from the request: a run of 2 seconds leaves 1 of the
  // 3. The steady clock keeps changes of the wall time out of it.
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    if (data_ && now - taken_ < kProcessCacheTTL) return *data_;
  }
  // Callers arriving during a run share it; the run happens without the cache lock.
  auto listed = flight_.Do(0, [&]() -> base::Result<std::vector<Process>> {
    auto output = run_();
    if (!output) return output.error();
    std::vector<Process> processes = ParseProcessOutput(*output, base::Time::Now());
    std::lock_guard lock(mu_);
    data_ = processes;
    taken_ = now;
    return processes;
  });
  if (!listed) return std::vector<Process>{};
  return listed;
}

base::Result<ProcessStats> ProcessDetector::GetProcessStats() {
  // Dereferenced without a check because the call gives a list on every path, also after a failed
  // run. An error return added there would need a check here.
  std::vector<Process> processes = *DetectRunningClaudeProcesses();
  ProcessStats stats;
  stats.Total = static_cast<std::int64_t>(processes.size());
  for (const Process& p : processes) {
    if (p.WorkingDir == "unknown") {
      ++stats.WithUnknownWorkingDir;
    } else {
      ++stats.WithKnownWorkingDir;
    }
  }
  stats.Processes = std::move(processes);
  return stats;
}

// A run already under way is not stopped and still stores its list afterwards.
void ProcessDetector::ClearCache() {
  std::lock_guard lock(mu_);
  data_.reset();
}

base::Result<std::vector<BackgroundShell>> ShellDetector::DetectBackgroundShells() {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    if (data_ && now - taken_ < kShellCacheTTL) return *data_;
  }
  auto output = run_();
  if (!output) return std::vector<BackgroundShell>{};
  std::vector<BackgroundShell> shells = ParseShellOutput(*output, base::Time::Now());
  std::lock_guard lock(mu_);
  data_ = shells;
  taken_ = now;
  return shells;
}

base::Result<ShellStats> ShellDetector::GetShellStats() {
  std::vector<BackgroundShell> shells = *DetectBackgroundShells();
  ShellStats stats;
  stats.Total = static_cast<std::int64_t>(shells.size());
  // ParseShellOutput sets one of these two statuses, so Running and Idle add up to Total.
  for (const BackgroundShell& s : shells) {
    if (s.Status == "running") ++stats.Running;
    if (s.Status == "idle") ++stats.Idle;
  }
  stats.Shells = std::move(shells);
  return stats;
}

void ShellDetector::ClearCache() {
  std::lock_guard lock(mu_);
  data_.reset();
}

}  // namespace rezaza::analytics
