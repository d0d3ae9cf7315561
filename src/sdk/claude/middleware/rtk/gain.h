// The rtk tool's token-savings report (`rtk gain --format json`), the PATH test for the
// tool and the path of its tracking database.
// All functions keep no state and are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace rezaza::sdk::claude::middleware::rtk {

struct GainSummary {
  static constexpr std::string_view kJsonTypeName = "rtk.GainSummary";
  std::int64_t TotalCommands = 0;  // total_commands
  std::int64_t TotalInput = 0;     // total_input
  std::int64_t TotalOutput = 0;    // total_output
  std::int64_t TotalSaved = 0;     // total_saved
  double AvgSavingsPct = 0;        // avg_savings_pct
  std::uint64_t TotalTimeMs = 0;   // total_time_ms
  std::uint64_t AvgTimeMs = 0;     // avg_time_ms
};

// The counters of one period.
struct PeriodStats {
  std::int64_t Commands = 0;      // commands
  std::int64_t InputTokens = 0;   // input_tokens
  std::int64_t OutputTokens = 0;  // output_tokens
  std::int64_t SavedTokens = 0;   // saved_tokens
  double SavingsPct = 0;          // savings_pct
  std::uint64_t TotalTimeMs = 0;  // total_time_ms
  std::uint64_t AvgTimeMs = 0;    // avg_time_ms
};

struct DayStats : PeriodStats {
  static constexpr std::string_view kJsonTypeName = "rtk.DayStats";
  std::string Date;  // date
};
struct WeekStats : PeriodStats {
  static constexpr std::string_view kJsonTypeName = "rtk.WeekStats";
  std::string WeekStart;  // week_start
  std::string WeekEnd;    // week_end
};
struct MonthStats : PeriodStats {
  static constexpr std::string_view kJsonTypeName = "rtk.MonthStats";
  std::string Month;  // month
};

struct GainExport {
  static constexpr std::string_view kJsonTypeName = "rtk.GainExport";
  GainSummary Summary;              // summary
  std::vector<DayStats> Daily;      // daily, omitted when empty
  std::vector<WeekStats> Weekly;    // weekly, omitted when empty
  std::vector<MonthStats> Monthly;  // monthly, omitted when empty
};

// The JSON of a report, fields in the order above (for the REST layer).
void to_json(nlohmann::ordered_json& j, const GainExport& report);

// A failed `rtk gain` run. The error's text is "rtk gain failed (<cause>): <stderr>", or
// "rtk gain failed: <cause>" when stderr is empty; its cause is `Err`. Find it in a chain
// with FindGainError.
struct GainError {
  std::vector<std::string> Args;  // the program name followed by its arguments
  base::Error Err;                // the cause
  std::string Stderr;             // the tool's standard error, trimmed
};
inline constexpr std::string_view kGainErrorKind = "rtk.GainError";
base::Error MakeGainError(GainError detail);
const GainError* FindGainError(const base::Error& err);

// "rtk: binary not found on PATH": the one error of a missing tool; test for it with
// IsBinaryNotFound, which looks through wrapping.
base::Error BinaryNotFoundError();
bool IsBinaryNotFound(const base::Error& err);

struct GainSettings {
  std::string binary = "rtk";
  std::string project;  // with --project when not empty
  bool daily = false;
  bool weekly = false;
  bool monthly = false;
  bool all = false;              // --all, in place of the three above
  std::vector<std::string> env;  // NAME=value entries added to the process's environment
};
// An option of Gain; an empty one is skipped.
using GainOption = std::function<void(GainSettings&)>;
GainOption WithAll();
GainOption WithDaily();
GainOption WithWeekly();
GainOption WithMonthly();
GainOption WithProject(std::string path);

// Runs `rtk gain --format json [--all | --daily --weekly --monthly] [--project <path>]`
// under `ctx` (the tool is killed when it ends) and decodes its report. Errors:
// BinaryNotFoundError when rtk is not on the PATH; a GainError for a failed run (the
// context's end included), an empty output ("empty output") or a report that does not
// decode ("decode rtk gain json: <cause>").
base::Result<GainExport> Gain(const base::ContextPtr& ctx, const std::vector<GainOption>& options = {});

// Whether "rtk" is on the PATH now (a fresh lookup each call).
bool IsInstalled();

// Where rtk keeps its tracking database: <data folder>/rtk/history.db, the data folder
// being $XDG_DATA_HOME when that is an absolute path, else ~/.local/share. Without a
// home folder: "rtk: resolve home: <cause>".
base::Result<std::string> TrackingDBPath();

}  // namespace rezaza::sdk::claude::middleware::rtk
