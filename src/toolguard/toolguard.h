// High-impact tools: which tool calls of an agent need the user's confirmation before they
// run, how such a call is put to the user (its arguments, an estimated cost), and the
// process-wide caps on GPU launches. Fixed tables and no state beyond the limiter; the tool
// guard of the agent layer, the agents' own tool server and the vorn tool proxy classify
// each call with `Classify` before it runs.
//
// Threads: the free functions are pure and safe from any thread; `Limiter` is safe from any
// thread (one lock over its counts, never held while anything waits).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "base/result.h"
#include "base/time_value.h"

namespace rezaza::toolguard {

// What a guarded call does: "spend", "upload", "deploy", "send_message", "signature",
// "external_write", "destructive"; empty when nothing matched.
using Category = std::string;
// The call's effect on the GPU limiter: "gpu_start", "gpu_release", or empty.
using Effect = std::string;

inline constexpr std::string_view kEffectGPUStart = "gpu_start";
inline constexpr std::string_view kEffectGPURelease = "gpu_release";

inline constexpr std::string_view kPodsPerSessionEnv = "REZAZA_GPU_MAX_PODS_PER_SESSION";
inline constexpr std::string_view kLaunchesPerDayEnv = "REZAZA_GPU_MAX_LAUNCHES_PER_DAY";
inline constexpr std::int64_t kDefaultPodsPerSession = 1;
inline constexpr std::int64_t kDefaultLaunchesPerDay = 10;

// How one tool name classified.
struct Classification {
  std::string tool;
  bool confirm = false;
  Category category;
  Effect effect;
  std::string rule_key;  // "tool:<name>", "action:<action>", "verb:<word>", or ""
};

// One row of the rule tables, as the UI lists them.
struct RuleInfo {
  std::string kind;   // "kind": "tool", "action" or "verb"
  std::string match;  // "match": the name or word
  bool confirm = false;  // "confirm"
  Category category;     // "category", omitempty
  Effect effect;         // "effect", omitempty

  bool operator==(const RuleInfo&) const = default;
};

// The GPU caps; 0 or less means no cap.
struct Caps {
  std::int64_t MaxGPUPodsPerSession = 0;  // "max_gpu_pods_per_session"
  std::int64_t MaxGPULaunchesPerDay = 0;  // "max_gpu_launches_per_day"

  bool operator==(const Caps&) const = default;
};

void to_json(base::json::Value& j, const RuleInfo& rule);
void to_json(base::json::Value& j, const Caps& caps);

// Classifies a tool name: the own tools by exact name (case matters), then a proxied name
// ("vorn_..." or "<server>__<tool>") by its lower-cased action, then by the first word of
// that action that the verb table holds. Nothing matched: the name, no confirmation, the
// rest empty.
Classification Classify(std::string_view tool_name);

// Every row of the tool, action and verb tables: tools first, then actions, then verbs,
// each kind in byte order of `match`.
std::vector<RuleInfo> Rules();

// The call's arguments as bullet lines for the approval question: names in byte order, at
// most 12 of them, secret-looking names shown as "[redacted]", long values cut; about 1500
// bytes at most. "(no arguments)" for none (null or an empty object).
std::string SummarizeArgs(const base::json::Value& args);

// What the call may cost, or "" when it costs nothing we know of.
std::string EstimateCost(std::string_view tool_name, const base::json::Value& args);

// The approval question: what the tool does, its arguments and its estimated cost.
std::string Question(std::string_view tool_name, const base::json::Value& args);

// The approval question as an "AskUserQuestion" tool input: one question with the header
// "Approval" and the options "Approve" and "Deny".
base::json::Value AskInput(std::string_view tool_name, const base::json::Value& args);

// The caps from REZAZA_GPU_MAX_PODS_PER_SESSION (default 1) and
// REZAZA_GPU_MAX_LAUNCHES_PER_DAY (default 10); a variable that is unset or not a decimal
// integer gives the default, 0 and negative values are taken as they are.
Caps CapsFromEnv();

// The GPU launch limiter: running pods per session and launches per local day, in memory.
class Limiter {
 public:
  using Clock = std::function<base::Time()>;

  // `clock` gives the current local time (default: base::Time::Now).
  explicit Limiter(Caps caps, Clock clock = {});

  const Caps& caps() const { return caps_; }

  // Counts one launch for the session, or refuses when the session's running pods or the
  // day's launches reached their cap ("GPU cap reached: ...").
  base::Status Reserve(std::string_view session_id);
  // Takes a reservation back (a launch the user did not approve).
  void Unreserve(std::string_view session_id);
  // One of the session's pods stopped.
  void Release(std::string_view session_id);

  // The session's running pods and the launches counted today.
  std::int64_t Running(std::string_view session_id) const;
  std::int64_t Today() const;

 private:
  void rollDayLocked();

  const Caps caps_;
  const Clock now_;

  mutable std::mutex mu_;  // Guards everything below.
  std::map<std::string, std::int64_t, std::less<>> active_;
  std::string day_;
  std::int64_t today_ = 0;
};

}  // namespace rezaza::toolguard
