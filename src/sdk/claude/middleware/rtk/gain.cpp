/*
 * Runs the external `rtk gain` command, turns its JSON output into a GainExport, and can write
 * such a report back as JSON. Gain applies the options to fresh settings, looks the program up,
 * builds its arguments and environment, runs it and decodes what it printed. A failed lookup gives
 * the not-found error; the later failures go through MakeGainError, so FindGainError can recover
 * the arguments, cause and standard error text. Reading and writing name the keys separately, so a
 * changed key must be changed in both.
 */
#include "sdk/claude/middleware/rtk/gain.h"

#include <cstdlib>
#include <optional>
#include <utility>

#include "base/files.h"
#include "base/json_codec.h"
#include "base/run_capture.h"

// POSIX leaves the declaration of this variable to the program; Gain walks it to copy the
// environment.
extern char** environ;

namespace rezaza::sdk::claude::middleware::rtk {
namespace json = base::json;
namespace {

constexpr std::string_view kBinaryNotFoundKind = "rtk.BinaryNotFound";

// Takes the base type, so day, week and month rows can share it; the order of the calls is the
// order of the keys.
void putPeriod(json::Value& j, const PeriodStats& s) {
  json::Put(j, "commands", s.Commands);
  json::Put(j, "input_tokens", s.InputTokens);
  json::Put(j, "output_tokens", s.OutputTokens);
  json::Put(j, "saved_tokens", s.SavedTokens);
  json::Put(j, "savings_pct", s.SavingsPct);
  json::Put(j, "total_time_ms", s.TotalTimeMs);
  json::Put(j, "avg_time_ms", s.AvgTimeMs);
}

// Reads from the same object as the row's date keys: the counters sit beside them, not in a nested
// object.
void decodePeriod(json::ObjectDecoder& d, PeriodStats& s) {
  d.Field("commands", s.Commands)
      .Field("input_tokens", s.InputTokens)
      .Field("output_tokens", s.OutputTokens)
      .Field("saved_tokens", s.SavedTokens)
      .Field("savings_pct", s.SavingsPct)
      .Field("total_time_ms", s.TotalTimeMs)
      .Field("avg_time_ms", s.AvgTimeMs);
}

// Input of nothing but white space gives an empty string, which Gain relies on to treat a lone
// line feed as empty output; " ok\n" gives "ok".
std::string trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

void DecodeJson(json::ObjectDecoder& d, GainSummary& s) {
  d.Field("total_commands", s.TotalCommands)
      .Field("total_input", s.TotalInput)
      .Field("total_output", s.TotalOutput)
      .Field("total_saved", s.TotalSaved)
      .Field("avg_savings_pct", s.AvgSavingsPct)
      .Field("total_time_ms", s.TotalTimeMs)
      .Field("avg_time_ms", s.AvgTimeMs);
}
void DecodeJson(json::ObjectDecoder& d, DayStats& s) {
  d.Field("date", s.Date);
  decodePeriod(d, s);
}
void DecodeJson(json::ObjectDecoder& d, WeekStats& s) {
  d.Field("week_start", s.WeekStart).Field("week_end", s.WeekEnd);
  decodePeriod(d, s);
}
void DecodeJson(json::ObjectDecoder& d, MonthStats& s) {
  d.Field("month", s.Month);
  decodePeriod(d, s);
}
void DecodeJson(json::ObjectDecoder& d, GainExport& r) {
  d.Field("summary", r.Summary).Field("daily", r.Daily).Field("weekly", r.Weekly).Field("monthly", r.Monthly);
}

void to_json(json::Value& j, const GainExport& r) {
  j = json::Value::object();
  json::Value summary = json::Value::object();
  json::Put(summary, "total_commands", r.Summary.TotalCommands);
  json::Put(summary, "total_input", r.Summary.TotalInput);
  json::Put(summary, "total_output", r.Summary.TotalOutput);
  json::Put(summary, "total_saved", r.Summary.TotalSaved);
  json::Put(summary, "avg_savings_pct", r.Summary.AvgSavingsPct);
  json::Put(summary, "total_time_ms", r.Summary.TotalTimeMs);
  json::Put(summary, "avg_time_ms", r.Summary.AvgTimeMs);
  json::Put(j, "summary", summary);
  // `head` writes the row's date keys before putPeriod adds the counters, so a day reads date,
  // commands, input_tokens and so on. An empty list leaves its key out, whereas the summary above
  // is written even when all its values are zero.
  auto list = [&](std::string_view key, const auto& rows, auto head) {
    if (rows.empty()) return;
    json::Value out = json::Value::array();
    for (const auto& row : rows) {
      json::Value item = json::Value::object();
      head(item, row);
      putPeriod(item, row);
      out.push_back(std::move(item));
    }
    json::Put(j, key, out);
  };
  list("daily", r.Daily, [](json::Value& o, const DayStats& s) { json::Put(o, "date", s.Date); });
  list("weekly", r.Weekly, [](json::Value& o, const WeekStats& s) {
    json::Put(o, "week_start", s.WeekStart);
    json::Put(o, "week_end", s.WeekEnd);
  });
  list("monthly", r.Monthly, [](json::Value& o, const MonthStats& s) { json::Put(o, "month", s.Month); });
}

base::Error MakeGainError(GainError detail) {
  std::string text = detail.Stderr.empty()
                         ? "rtk gain failed: " + detail.Err.message()
                         : "rtk gain failed (" + detail.Err.message() + "): " + detail.Stderr;
  // Copied before `detail` is moved from below: the cause is kept both in the error chain and in
  // the detail's own Err.
  base::Error cause = detail.Err;
  return base::Error::OfKind(kGainErrorKind, std::move(text)).WithCause(std::move(cause)).WithDetail(std::move(detail));
}

// Gives null when no error in the chain has the GainError kind, so callers must test the pointer
// before use.
const GainError* FindGainError(const base::Error& err) {
  const base::Error* e = base::FindKind(err, kGainErrorKind);
  return e ? e->Detail<GainError>() : nullptr;
}

base::Error BinaryNotFoundError() {
  return base::Error::OfKind(kBinaryNotFoundKind, "rtk: binary not found on PATH");
}

bool IsBinaryNotFound(const base::Error& err) { return base::HasKind(err, kBinaryNotFoundKind); }

GainOption WithAll() {
  return [](GainSettings& s) { s.all = true; };
}
GainOption WithDaily() {
  return [](GainSettings& s) { s.daily = true; };
}
GainOption WithWeekly() {
  return [](GainSettings& s) { s.weekly = true; };
}
GainOption WithMonthly() {
  return [](GainSettings& s) { s.monthly = true; };
}
GainOption WithProject(std::string path) {
  // The path is copied into the settings, not moved out of the closure, so the same option can be
  // used for several Gain calls.
  return [path = std::move(path)](GainSettings& s) { s.project = path; };
}

base::Result<GainExport> Gain(const base::ContextPtr& ctx, const std::vector<GainOption>& options) {
  GainSettings settings;
  for (const GainOption& option : options) {
    // Calling an empty std::function would throw, hence the test. Options run in list order, so a
    // later WithProject replaces an earlier one.
    if (option) option(settings);
  }
  base::Result<std::string> path = base::LookPath(settings.binary);
  // The lookup's own error is dropped, so callers have a single kind to test for whatever made it
  // fail.
  if (!path) return BinaryNotFoundError();

  std::vector<std::string> args = {"gain", "--format", "json"};
  // `all` wins over the period flags: all with daily gives "gain --format json --all", while daily
  // with project "/a" gives "gain --format json --daily --project /a".
  if (settings.all) {
    args.push_back("--all");
  } else {
    if (settings.daily) args.push_back("--daily");
    if (settings.weekly) args.push_back("--weekly");
    if (settings.monthly) args.push_back("--monthly");
  }
  if (!settings.project.empty()) {
    args.push_back("--project");
    args.push_back(settings.project);
  }
  std::optional<std::vector<std::string>> env;
  // The process's own entries are copied in first, so that the extra ones add to the environment
  // instead of standing alone. Without extras `env` stays unset.
  if (!settings.env.empty()) {
    env.emplace();
    for (char** e = environ; *e != nullptr; ++e) env->emplace_back(*e);
    env->insert(env->end(), settings.env.begin(), settings.env.end());
  }
  // The command as reported in errors: it starts with the configured name, while the run itself
  // uses the path the lookup resolved.
  std::vector<std::string> shown = {settings.binary};
  shown.insert(shown.end(), args.begin(), args.end());

  base::Result<base::Captured> run = base::RunCapture(
      ctx, {.path = *path, .args = args, .env = env, .stdout_mode = base::Stdio::kPipe, .stderr_mode = base::Stdio::kPipe});
  if (!run) return MakeGainError({.Args = shown, .Err = run.error(), .Stderr = ""});
  // Trimmed before the status is checked, because each error returned from here on carries it.
  std::string stderr_text = trimSpace(run->stderr_text);
  // A run that the context ended reports the context's error, not the kill it caused.
  base::Status done = run->context_err.ok() ? run->Check() : run->context_err;
  if (!done) return MakeGainError({.Args = shown, .Err = done.error(), .Stderr = stderr_text});
  const std::string out = trimSpace(run->stdout_text);
  // A run can succeed and still print nothing; catching that here gives a plainer cause than a
  // decoding error would.
  if (out.empty()) return MakeGainError({.Args = shown, .Err = base::Error("empty output"), .Stderr = stderr_text});
  base::Result<GainExport> report = json::DecodeText<GainExport>(out);
  if (!report) {
    return MakeGainError(
        {.Args = shown, .Err = base::Wrap(report.error(), "decode rtk gain json"), .Stderr = stderr_text});
  }
  return report;
}

// Tests the fixed name "rtk", which is also the default of GainSettings::binary; a different
// binary set there is not considered.
bool IsInstalled() { return base::LookPath("rtk").has_value(); }

base::Result<std::string> TrackingDBPath() {
  // rtk follows the XDG base folders on Linux, which ignore a relative $XDG_DATA_HOME.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // An unset, empty or relative value falls through to the home folder. With "/data" the result is
  // /data/rtk/history.db; with home "/home/u" and no variable it is
  // /home/u/.local/share/rtk/history.db.
  if (xdg != nullptr && xdg[0] == '/') return base::JoinPath(base::JoinPath(xdg, "rtk"), "history.db");
  base::Result<std::string> home = base::HomeDir();
  if (!home) return base::Wrap(home.error(), "rtk: resolve home");
  return base::JoinPath(base::JoinPath(*home, ".local/share/rtk"), "history.db");
}

}  // namespace rezaza::sdk::claude::middleware::rtk
