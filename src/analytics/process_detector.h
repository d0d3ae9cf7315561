// Running Claude Code CLI processes and background shells, found by listing the machine's
// processes with `ps aux` and filtering its text, each behind a short cache so that the UI's
// polling does not start a `ps` per request.
//
// Threads: both detectors are safe from any thread. Concurrent callers that find the cache
// expired share one run of the command (no lock is held while it runs); ClearCache takes
// the cache lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/single_flight.h"
#include "base/time_value.h"

namespace rezaza::analytics {

inline constexpr auto kProcessCacheTTL = std::chrono::seconds(3);
inline constexpr auto kShellCacheTTL = std::chrono::milliseconds(500);
// Every run of `ps` (alone or in the shell pipeline) is killed after this long.
inline constexpr auto kProcessListTimeout = std::chrono::seconds(5);
// The most output kept of one listing; a longer one counts as a failed run.
inline constexpr std::size_t kMaxProcessListBytes = 16 << 20;

// One detected CLI process. JSON keys are the field names.
struct Process {
  std::string PID;
  std::string Command;
  std::string WorkingDir;  // the "--cwd" value, else "unknown"
  base::Time StartTime;    // when the listing was parsed
  std::string Status;      // "running"
  std::string User;
};

struct ProcessStats {
  std::int64_t Total = 0;
  std::int64_t WithKnownWorkingDir = 0;
  std::int64_t WithUnknownWorkingDir = 0;
  std::vector<Process> Processes;
};

// One detected background shell. JSON keys in snake case.
struct BackgroundShell {
  std::string ShellID;  // "shell_id": digits of the first shell-(\d+), else ""
  std::string PID;      // "pid"
  std::string Command;  // "command"
  std::string Status;   // "status": "idle" when the CPU column is "0.0", else "running"
  base::Time StartTime;  // "start_time"
  std::string WorkingDir;  // "working_dir": "unknown"
};

struct ShellStats {
  std::int64_t Total = 0;    // "total"
  std::int64_t Running = 0;  // "running"
  std::int64_t Idle = 0;     // "idle"
  std::vector<BackgroundShell> Shells;  // "shells"
};

// Runs a listing command and returns its standard output; an error for a command that
// could not start, failed, or ran out of time.
using ListingRunner = std::function<base::Result<std::string>()>;

// `ps aux` with the time limit.
ListingRunner PsRunner();
// sh -c "ps aux | grep -E 'bash|sh' | grep -v grep | grep -v '/bin/bash' | grep -v '/bin/sh'"
// with the same time limit.
ListingRunner ShellPipelineRunner();

// The CLI processes of a `ps aux` listing, stamped `now`.
std::vector<Process> ParseProcessOutput(std::string_view output, const base::Time& now);
// The background shells of the pipeline's output, stamped `now`.
std::vector<BackgroundShell> ParseShellOutput(std::string_view output, const base::Time& now);

class ProcessDetector {
 public:
  explicit ProcessDetector(ListingRunner run = PsRunner()) : run_(std::move(run)) {}

  // The cached list when younger than 3 s, else a new listing (cached when it succeeded).
  // A failed listing gives an empty list and leaves the cache alone; never an error.
  base::Result<std::vector<Process>> DetectRunningClaudeProcesses();
  base::Result<ProcessStats> GetProcessStats();
  void ClearCache();

 private:
  ListingRunner run_;
  base::SingleFlight<int, std::vector<Process>> flight_;
  std::mutex mu_;  // Guards the cache below.
  std::optional<std::vector<Process>> data_;
  std::chrono::steady_clock::time_point taken_;
};

class ShellDetector {
 public:
  explicit ShellDetector(ListingRunner run = ShellPipelineRunner()) : run_(std::move(run)) {}

  // As ProcessDetector, with a 500 ms cache.
  base::Result<std::vector<BackgroundShell>> DetectBackgroundShells();
  base::Result<ShellStats> GetShellStats();
  void ClearCache();

 private:
  ListingRunner run_;
  std::mutex mu_;  // Guards the cache below.
  std::optional<std::vector<BackgroundShell>> data_;
  std::chrono::steady_clock::time_point taken_;
};

}  // namespace rezaza::analytics
