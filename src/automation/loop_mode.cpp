/*
 * Keeps an agent session working toward a goal: each finished turn is judged, and the run either
 * ends or gets a new prompt, whose turn comes back here. resetLoopState opens a run, raises its
 * generation and arms a watchdog; loopAfterTurn counts a clean turn and spawns verifyTurn, which
 * decides what follows. The session's loop_ fields are shared by all these steps and guarded by
 * loop_mu, while the watchdog table has its own mutex. Because tasks can outlast the run they
 * belong to, stopRun and the watchdog compare generations before they end anything.
 */
#include "automation/loop_mode.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/duration.h"
#include "base/go_format.h"
#include "base/try.h"
#include "engine/session_storage.h"
#include "logging/logger.h"
#include "engine/agent_session.h"
#include "automation/automation_clock.h"
#include "automation/loop_verify.h"
#include "automation/session_automation_access.h"
#include "engine/session_manager.h"

namespace rezaza::server::agents {
namespace {

using Access = SessionAutomationAccess;

// Returns a view into the caller's text, so it must not outlive that text.
std::string_view loopTrim(std::string_view s) {
  // The cast is needed because isspace is undefined for negative char values, which bytes of UTF-8
  // text can be.
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// UTF-8 continuation bytes have the bit pattern 10xxxxxx.
bool isContinuationByte(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length a UTF-8 lead byte announces; 1 for a byte that leads nothing.
std::size_t sequenceLength(unsigned char c) {
  if (c >= 0xF0 && c <= 0xF4) return 4;
  // Bytes above 0xF4 also reach this line and yield 1, as do 0x80 to 0xC1 at the end; none of them
  // can start a valid sequence.
  if (c >= 0xE0) return c <= 0xEF ? 3 : 1;
  if (c >= 0xC2) return 2;
  return 1;
}

// `head` without a character cut off at its end.
std::string_view wholeCharacters(std::string_view head) {
  // Walks back over at most four bytes, the longest UTF-8 sequence, to the last byte that is not a
  // continuation. For "a" followed by E2 82, start goes from 3 to 2 and then 1, where E2 stops it.
  std::size_t start = head.size();
  for (int back = 0; back < 4 && start > 0; ++back) {
    --start;
    if (!isContinuationByte(static_cast<unsigned char>(head[start]))) break;
  }
  // The last character is cut only if it announces more bytes than are left: in the example above
  // 1 + 3 > 3, so just "a" remains. A complete last character stays, and so does a run of
  // continuation bytes without a lead.
  if (start < head.size() && start + sequenceLength(static_cast<unsigned char>(head[start])) > head.size() &&
      !isContinuationByte(static_cast<unsigned char>(head[start]))) {
    return head.substr(0, start);
  }
  return head;
}

const RE2& promiseRE() {
  // Case is ignored and the dot matches line breaks, so a reason may span lines. The reason is
  // matched lazily; a greedy match would run from the first promise to the closing tag of the last
  // one.
  static const RE2 re(R"((?is)<promise>\s*(DONE|BLOCKED)\b[:\s-]*(.*?)\s*</promise>)");
  return re;
}

// Hexadecimal values are tried first: with numbers first, leftmost-first matching would take
// the "0" of "0x7ffd3a" as a number and leave the rest of the value in the signature.
const RE2& volatileRE() {
  // "ms" stands before "m" for the same leftmost-first reason: otherwise "12ms" would leave an "s"
  // behind. A unit needs no word end, so "3min" and "5min" both become "#in", which is enough for
  // comparing.
  static const RE2 re(R"(0x[0-9a-fA-F]+|[0-9]+(\.[0-9]+)?(ms|s|m|µs)?)");
  return re;
}

// Callers dereference Options.Loop once this is true, so the has_value test must stay part of it.
bool inLoopMode(const Session& record) { return record.Options.Mode == "loop" && record.Options.Loop.has_value(); }

}  // namespace

base::json::Value LoopMessageJson(const LoopMessage& m) {
  base::json::Value j = base::json::Value::object();
  j["type"] = m.Type;
  j["session_id"] = m.SessionID;
  j["iteration"] = m.Iteration;
  j["max_iterations"] = m.MaxIterations;
  if (!m.Goal.empty()) j["goal"] = m.Goal;
  if (!m.VerifyCommand.empty()) j["verify_command"] = m.VerifyCommand;
  // An absent key means there is no verdict, which is different from false.
  if (m.VerifyPassed) j["verify_passed"] = *m.VerifyPassed;
  if (!m.VerifyOutput.empty()) j["verify_output"] = m.VerifyOutput;
  if (!m.Reason.empty()) j["reason"] = m.Reason;
  return j;
}

// The last promise in the text wins, so an earlier one is overruled by the closing one.
// "<promise>BLOCKED: no key</promise>" gives kind "blocked" and reason "no key"; a text without a
// promise gives an empty kind.
LoopPromise parseLoopPromise(std::string_view text) {
  LoopPromise last;
  re2::StringPiece input(text.data(), text.size());
  std::string kind, reason;
  while (RE2::FindAndConsume(&input, promiseRE(), &kind, &reason)) {
    // The pattern accepts any case, but verifyTurn compares with lower-case "done" and "blocked".
    std::transform(kind.begin(), kind.end(), kind.begin(), [](unsigned char c) { return std::tolower(c); });
    last = {kind, std::string(loopTrim(reason))};
  }
  return last;
}

// Absent, zero and negative settings all fall back to the defaults, so no configuration switches a
// limit off.
std::pair<std::int64_t, std::int64_t> loopGuards(const LoopConfig& loop) {
  const std::int64_t max = loop.MaxIterations && *loop.MaxIterations > 0 ? *loop.MaxIterations : kDefaultLoopMaxIterations;
  const std::int64_t minutes =
      loop.TimeoutMinutes && *loop.TimeoutMinutes > 0 ? *loop.TimeoutMinutes : kDefaultLoopTimeoutMinutes;
  return {max, minutes};
}

std::string truncateLoopOutput(std::string_view text, std::size_t limit) {
  // The limit covers the kept text only; the marker line is added on top, so a shortened result
  // can be longer than `limit`.
  if (text.size() <= limit) return std::string(text);
  // A quarter of the room goes to the beginning and the rest to the end. With limit 1000 and 1500
  // bytes of ASCII text, the first 250 and the last 750 are kept and 500 are reported as omitted.
  const std::size_t quarter = limit / 4;
  const std::string_view head = wholeCharacters(text.substr(0, quarter));
  // This cut can land inside a character too; the loop below drops the continuation bytes left at
  // the front.
  std::string_view tail = text.substr(text.size() - (limit - quarter));
  while (!tail.empty() && isContinuationByte(static_cast<unsigned char>(tail.front()))) tail.remove_prefix(1);
  // Counted from the trimmed pieces, so bytes dropped at the character edges are included.
  const std::size_t omitted = text.size() - head.size() - tail.size();
  return fmt::format("{}\n... ({} bytes omitted) ...\n{}", head, omitted, tail);
}

std::string loopFailureSignature(std::string_view text) {
  std::string replaced(text);
  RE2::GlobalReplace(&replaced, volatileRE(), "#");
  std::string out;
  std::size_t i = 0;
  while (i < replaced.size()) {
    while (i < replaced.size() && std::isspace(static_cast<unsigned char>(replaced[i]))) ++i;
    const std::size_t start = i;
    while (i < replaced.size() && !std::isspace(static_cast<unsigned char>(replaced[i]))) ++i;
    // Only trailing whitespace was left; going on would add a space at the end.
    if (i == start) break;
    if (!out.empty()) out.push_back(' ');
    out.append(replaced, start, i - start);
  }
  return out;
}

// `next` is the iteration this prompt will start, not the one that just failed. With a check
// command the prompt says that the check decides; without one it asks for the DONE promise that
// verifyTurn then accepts as the end.
std::string buildLoopRetryPrompt(const LoopConfig& loop, std::int64_t next, std::int64_t max,
                                 std::string_view output, std::int64_t same_failures, bool claimed_done) {
  std::string p = fmt::format("SYSTEM: LOOP MODE — autonomous iteration {} of {}.\n\n", next, max);
  p += "Start by reading `.rezaza/loop-progress.md` (your notes from earlier iterations) and end by updating it: "
       "what you tried, what you learned, what is left.\n\n";
  if (!loopTrim(loop.Goal).empty()) p += "## Goal\n" + loop.Goal + "\n\n";
  if (!loopTrim(loop.VerifyCommand).empty()) {
    p += "## Verification still failing\n";
    p += fmt::format("The check `{}` did not pass. Its output was:\n\n", loop.VerifyCommand);
    p += "```\n" + std::string(loopTrim(output)) + "\n```\n\n";
    if (claimed_done) p += "You reported the goal as done, but the check still fails — it decides, not the claim.\n\n";
    // In practice this is 2: verifyTurn ends the run at 3 before it builds a prompt, which is what
    // makes the warning's last sentence true.
    if (same_failures > 1) {
      p += fmt::format(
          "This is the same failure as the previous iteration ({} in a row): the last approach did not work. Step "
          "back, re-read the error from the top, and try a different approach instead of repeating the same fix. "
          "Another identical failure stops the loop.\n\n",
          same_failures);
    }
    p += "Address the root cause of the failure and continue. Do NOT suppress the error, skip or weaken tests, or "
         "edit the check itself. The check re-runs automatically after your turn.\n\n";
    // The promise forms spelled out in this and the other branch must keep matching promiseRE, or
    // the agent's answer goes unnoticed.
    p += "If you cannot make progress without the user (missing credentials, an unclear requirement, a decision only "
         "they can make), end your reply with `<promise>BLOCKED: <reason></promise>` and the loop will stop.";
  } else {
    p += "Continue working toward the goal. When it is fully complete, end your reply with `<promise>DONE</promise>`. "
         "If you cannot continue without the user, end with `<promise>BLOCKED: <reason></promise>`.";
  }
  return p;
}

// ---- The controller ----

LoopMode::LoopMode(SessionManager& manager, std::shared_ptr<AutomationClock> clock)
    : manager_(manager), clock_(clock ? std::move(clock) : SystemAutomationClock()) {}

// The tasks capture `this`, so they have to be closed before the members they use are destroyed.
LoopMode::~LoopMode() { Close(); }

void LoopMode::Close() { tasks_.Close(); }

AutomationHooks LoopMode::Hooks() {
  AutomationHooks hooks;
  // The hooks hold a bare `this` and must not be called once this object is gone.
  hooks.resetLoopState = [this](const std::shared_ptr<AgentSession>& s) { resetLoopState(s); };
  hooks.loopAfterTurn = [this](const std::shared_ptr<AgentSession>& s, std::optional<std::string> err) {
    loopAfterTurn(s, std::move(err));
  };
  // Goes to StopLoop, which announces the stop, and not to the silent stopLoop.
  hooks.stopLoop = [this](const std::shared_ptr<AgentSession>& s) { return StopLoop(s); };
  return hooks;
}

// Clears the run without broadcasting, so the caller has to report the reason. loop_stopped stays
// set until resetLoopState, and until then finished turns are ignored.
void LoopMode::stopLoop(AgentSession& session) {
  {
    std::lock_guard lock(session.loop_mu);
    session.loop_active = false;
    session.loop_stopped = true;
  }
  disarmWatchdog(session.ID);
}

void LoopMode::disarmWatchdog(std::string_view session_id) {
  base::CancelFunc end_wait;
  {
    std::lock_guard lock(watchdogs_mu_);
    if (auto it = watchdogs_.find(session_id); it != watchdogs_.end()) {
      // Moved out and called after the mutex is released, because the watchdog task it wakes takes
      // the same mutex to clean up its entry.
      end_wait = std::move(it->second.second);
      watchdogs_.erase(it);
    }
  }
  end_wait();  // harmless when there was none
}

bool LoopMode::isLoopActive(AgentSession& session) {
  std::lock_guard lock(session.loop_mu);
  return session.loop_active;
}

// Ends the run only if `gen` is still the current one. Comparing and setting under one lock keeps
// a task of an earlier run from clearing the flags of a run that started in between.
bool LoopMode::stopRun(AgentSession& session, std::uint64_t gen) {
  std::lock_guard lock(session.loop_mu);
  if (session.loop_gen != gen) return false;
  session.loop_active = false;
  session.loop_stopped = true;
  return true;
}

// An empty `passed` leaves the verdict out of the message. The callers release loop_mu before they
// come here, so no broadcast happens under that lock.
void LoopMode::broadcastLoop(const std::string& session_id, std::string type, std::int64_t iteration,
                             std::int64_t max, const LoopConfig& loop, std::optional<bool> passed, std::string output,
                             std::string reason) {
  LoopMessage m{.Type = std::move(type),
                .SessionID = session_id,
                .Iteration = iteration,
                .MaxIterations = max,
                .Goal = loop.Goal,
                .VerifyCommand = loop.VerifyCommand,
                .VerifyPassed = passed,
                .VerifyOutput = std::move(output),
                .Reason = std::move(reason)};
  Access::BroadcastToSession(manager_, session_id, LoopMessageJson(m));
}

void LoopMode::resetLoopState(const std::shared_ptr<AgentSession>& session) {
  // Copied before loop_mu is taken, so the manager is not called with that lock held.
  const Session record = manager_.CopySessionRecord(*session);
  std::uint64_t gen = 0;
  {
    std::lock_guard lock(session->loop_mu);
    // Not yet active: the first finished turn sets this in onLoopTurnComplete and announces the
    // start. The clock, however, runs from here, so the first turn counts toward the time limit.
    session->loop_active = false;
    session->loop_stopped = false;
    session->loop_iteration = 0;
    session->loop_started_at = clock_->Now();
    // From here on, tasks that carry an older number fail their generation test.
    gen = ++session->loop_gen;
    session->loop_fail_sig.clear();
    session->loop_fail_seen = 0;
  }
  if (record.Options.Loop) armWatchdog(session, gen, loopGuards(*record.Options.Loop).second);
}

void LoopMode::armWatchdog(const std::shared_ptr<AgentSession>& session, std::uint64_t gen, std::int64_t minutes) {
  // The wait ends early when the watchdog is disarmed or replaced, and also with the life of the
  // task group, so closing does not have to sit out the timeout.
  auto [wait, end_wait] = base::WithCancel(tasks_.Life());
  std::uint64_t number = 0;
  base::CancelFunc previous;
  {
    std::lock_guard lock(watchdogs_mu_);
    // The number tells this watchdog's entry from a later one under the same session id.
    number = ++next_watchdog_;
    auto& slot = watchdogs_[session->ID];
    // The earlier run's timer would find an old generation and do nothing; ending its wait
    // now frees its task at once.
    previous = std::exchange(slot, {number, end_wait}).second;
  }
  previous();  // harmless when there was none
  // A weak reference, so a timer that may wait for the whole timeout does not keep the session
  // alive.
  std::weak_ptr<AgentSession> weak = session;
  const std::string id = session->ID;
  const bool started = tasks_.Spawn([this, weak, id, gen, minutes, number, wait = wait](const base::ContextPtr&) {
    const bool fired = clock_->Sleep(AutomationMinutes(minutes), wait);
    {
      std::lock_guard lock(watchdogs_mu_);
      // If watchdog 5 was replaced by 6, task 5 finds number 6 in the table and leaves the entry
      // alone; erasing by id alone would make the newer watchdog impossible to disarm.
      if (auto it = watchdogs_.find(id); it != watchdogs_.end() && it->second.first == number) watchdogs_.erase(it);
    }
    if (!fired) return;
    if (auto s = weak.lock()) watchdogStep(s, gen, minutes);
  });
  // The loop goes on without it. The elapsed-time test in verifyTurn still applies, but only after
  // a turn has ended.
  if (!started) logging::Warning("🔁 Session {}: loop watchdog not armed", id);
}

void LoopMode::watchdogStep(const std::shared_ptr<AgentSession>& session, std::uint64_t gen, std::int64_t minutes) {
  std::int64_t count = 0;
  {
    std::lock_guard lock(session->loop_mu);
    // Testing and setting happen under one lock, so a run that was already stopped is not reported
    // a second time as timed out.
    if (session->loop_gen != gen || session->loop_stopped) return;
    session->loop_active = false;
    session->loop_stopped = true;
    count = session->loop_iteration;
  }
  const Session record = manager_.CopySessionRecord(*session);
  const bool running = record.Status == kSessionStatusProcessing;
  const std::string reason = fmt::format("timeout after {} min", minutes);
  logging::Info("🔁 Session {}: LOOP STOPPED by watchdog — {} (turn running: {})", session->ID, reason, running);
  // The loop settings may have been removed since the watchdog was armed; defaults then fill the
  // message.
  const LoopConfig loop = record.Options.Loop.value_or(LoopConfig{});
  broadcastLoop(session->ID, "loop_failed", count, loopGuards(loop).first, loop, false, "", reason);
  // The flags are already set at this point, so when the interrupted turn ends, loopAfterTurn
  // finds the loop stopped and neither verifies nor reports again.
  if (running) {
    if (auto st = manager_.InterruptSession(session->ID); !st) {
      logging::Warning("🔁 Session {}: watchdog could not interrupt the running turn: {}", session->ID,
                       st.error().message());
    }
  }
}

void LoopMode::loopAfterTurn(const std::shared_ptr<AgentSession>& session, std::optional<std::string> turn_error) {
  const Session record = manager_.CopySessionRecord(*session);
  if (!inLoopMode(record)) return;
  // An error passed in takes precedence; the one in the record is used only when none was given
  // and it is not empty.
  if (!turn_error && record.ErrorMessage && !record.ErrorMessage->empty()) turn_error = record.ErrorMessage;
  if (!turn_error) {
    onLoopTurnComplete(session);
    return;
  }
  std::int64_t count = 0;
  {
    std::lock_guard lock(session->loop_mu);
    // A stop by the user or the watchdog has already been announced, and the error of the turn it
    // broke off must not follow it.
    if (session->loop_stopped) return;
    session->loop_active = false;
    session->loop_stopped = true;
    count = session->loop_iteration;
  }
  disarmWatchdog(session->ID);
  const std::string reason = "the agent hit an error: " + truncateLoopOutput(*turn_error, kLoopReasonLimit);
  logging::Info("🔁 Session {}: LOOP STOPPED — {}", session->ID, reason);
  const LoopConfig& loop = *record.Options.Loop;
  broadcastLoop(session->ID, "loop_failed", count, loopGuards(loop).first, loop, false, "", reason);
}

void LoopMode::onLoopTurnComplete(const std::shared_ptr<AgentSession>& session) {
  const Session record = manager_.CopySessionRecord(*session);
  if (!inLoopMode(record)) return;
  const LoopConfig& loop = *record.Options.Loop;
  const auto [max, minutes] = loopGuards(loop);
  // A snapshot by value: the task works with the settings as they were when the turn ended, and
  // later changes take effect with the next finished turn.
  Turn turn{.session = session,
            .session_id = session->ID,
            .max = max,
            .minutes = minutes,
            .loop = loop,
            .dir = record.Options.WorkingDirectory.value_or(""),
            .sandboxed = record.Options.Sandboxed.value_or(false)};
  bool first = false;
  {
    std::lock_guard lock(session->loop_mu);
    if (session->loop_stopped) {
      logging::Info("🔁 Session {}: loop is stopped, ignoring turn completion", session->ID);
      return;
    }
    // The first finished turn both starts the run and counts as its iteration 1; loop_started is
    // nevertheless sent with iteration 0, because it goes out before any verdict.
    if (!session->loop_active) {
      session->loop_active = true;
      // Covers a run that did not pass through resetLoopState and so has no start time.
      if (session->loop_started_at.IsZero()) session->loop_started_at = clock_->Now();
      session->loop_iteration = 0;
      first = true;
    }
    // Iteration, generation and start time are read under the same lock, so they belong to one
    // run.
    turn.n = ++session->loop_iteration;
    turn.gen = session->loop_gen;
    turn.started = session->loop_started_at;
  }
  if (first) {
    logging::Info("🔁 Session {}: LOOP STARTED (goal={}, verify={}, max={}, timeout={}m)", session->ID,
                  base::Quote(loop.Goal), base::Quote(loop.VerifyCommand), max, minutes);
    broadcastLoop(session->ID, "loop_started", 0, max, loop, std::nullopt, "", "loop started");
  }
  if (!tasks_.Spawn([this, turn](const base::ContextPtr& life) { verifyTurn(turn, life); })) {
    logging::Warning("🔁 Session {}: no verification task could start for iteration {}", turn.session_id, turn.n);
  }
}

// Judges one finished turn. The order decides the outcome: a blocked promise, a done promise
// without a check, a passed check, the time limit, repeated failure, and last the iteration limit.
void LoopMode::verifyTurn(const Turn& t, const base::ContextPtr& life) {
  const std::shared_ptr<AgentSession> session = t.session.lock();
  if (!session) return;
  const std::string& id = t.session_id;
  const bool has_verify = !loopTrim(t.loop.VerifyCommand).empty();
  // A run that was replaced meanwhile is not this task's to end.
  const auto finish = [&]() {
    if (stopRun(*session, t.gen)) {
      disarmWatchdog(id);
      return true;
    }
    logging::Info("🔁 Session {}: loop stopped during verification, not re-prompting", id);
    return false;
  };

  const LoopPromise promise = parseLoopPromise(lastAssistantText(id));
  // Tested before the check runs, so a blocked agent ends the loop whatever the check would have
  // said.
  if (promise.kind == "blocked") {
    if (!finish()) return;
    std::string reason = "the agent is blocked";
    if (!promise.reason.empty()) reason += ": " + truncateLoopOutput(promise.reason, kLoopReasonLimit);
    logging::Info("🔁 Session {}: LOOP STOPPED — {}", id, reason);
    broadcastLoop(id, "loop_stopped", t.n, t.max, t.loop, false, "", reason);
    return;
  }
  const bool claimed_done = promise.kind == "done";
  // With a check configured, the claim ends nothing; it only adds a sentence to the retry prompt
  // if the check fails.
  if (claimed_done && !has_verify) {
    if (!finish()) return;
    logging::Info("🔁 Session {}: LOOP COMPLETED at iteration {} (agent reported done)", id, t.n);
    broadcastLoop(id, "loop_completed", t.n, t.max, t.loop, true, "", "the agent reported the goal is done");
    return;
  }

  broadcastLoop(id, "loop_verifying", t.n, t.max, t.loop, std::nullopt, "", "verifying");
  LoopVerifyResult verified = RunLoopVerify(
      {.command = t.loop.VerifyCommand, .dir = t.dir, .sandboxed = t.sandboxed, .clock = clock_, .life = life});
  // A check cut short by closing says nothing about the goal, so it must not be counted or
  // reported as a failure.
  if (life->Done()) return;  // shutting down
  // The signature is later taken from this shortened text. The byte count in its marker turns into
  // "#", so a different count alone does not make two failures look different.
  const std::string output = truncateLoopOutput(verified.output, kLoopOutputLimit);

  if (verified.passed) {
    if (!finish()) return;
    logging::Info("🔁 Session {}: LOOP COMPLETED at iteration {} (verification passed)", id, t.n);
    broadcastLoop(id, "loop_completed", t.n, t.max, t.loop, true, output, "verification passed");
    return;
  }
  // Comes after the passed case, so a check that succeeds past the deadline still completes the
  // loop.
  if (clock_->Now().Sub(t.started) >= AutomationMinutes(t.minutes)) {
    if (!finish()) return;
    const std::string reason = fmt::format("timeout after {} min", t.minutes);
    logging::Info("🔁 Session {}: LOOP STOPPED — {}", id, reason);
    broadcastLoop(id, "loop_failed", t.n, t.max, t.loop, false, output, reason);
    return;
  }
  // With a maximum of 3, iterations 1 and 2 can lead to a retry, while the third falls through to
  // the end below.
  if (t.n < t.max) {
    // Stays 0 without a check command, as there is no output to compare.
    std::int64_t same = 0;
    if (has_verify) {
      const std::string signature = loopFailureSignature(output);
      {
        std::lock_guard lock(session->loop_mu);
        // Failures A, A, A count 1, 2, 3 and end the run; A, B, A count 1, 1, 1, since only
        // consecutive repeats matter.
        if (!signature.empty() && signature == session->loop_fail_sig) {
          ++session->loop_fail_seen;
        } else {
          session->loop_fail_sig = signature;
          session->loop_fail_seen = 1;
        }
        same = session->loop_fail_seen;
      }
      if (same > 2) {
        if (!finish()) return;
        const std::string reason =
            fmt::format("no progress: the check failed the same way {} iterations in a row", same);
        logging::Info("🔁 Session {}: LOOP STOPPED — {}", id, reason);
        broadcastLoop(id, "loop_failed", t.n, t.max, t.loop, false, output, reason);
        return;
      }
    }
    // Only looks at the state, where finish would end the run, because at this point the loop is
    // meant to go on.
    const auto still_running = [&] {
      std::lock_guard lock(session->loop_mu);
      return session->loop_active && session->loop_gen == t.gen;
    };
    if (!still_running()) {
      logging::Info("🔁 Session {}: loop stopped during verification, not re-prompting", id);
      return;
    }
    broadcastLoop(id, "loop_iteration", t.n, t.max, t.loop, false, output, "verification failed, retrying");
    if (!clock_->Sleep(kLoopRetryDelay, life)) return;
    // t.n + 1 is for the text only. The counter itself rises in onLoopTurnComplete when that turn
    // has ended.
    const std::string prompt = buildLoopRetryPrompt(t.loop, t.n + 1, t.max, output, same, claimed_done);
    logging::Info("🔁 Session {}: loop iteration {} failed verification, re-prompting (next: {}/{})", id, t.n,
                  t.n + 1, t.max);
    // The turn this starts is what brings control back to loopAfterTurn. If it cannot start,
    // nothing would carry the loop on, so it is stopped and reported here.
    if (auto st = manager_.sendPromptInternal(id, prompt, false, std::nullopt); !st) {
      stopLoop(*session);
      logging::Error("🔁 Session {}: failed to send loop retry prompt: {}", id, st.error().message());
      broadcastLoop(id, "loop_failed", t.n, t.max, t.loop, false, "",
                    "failed to send retry prompt: " + st.error().message());
    }
    return;
  }
  if (!finish()) return;
  // With a check, running out of iterations is a failure; without one, the requested number of
  // turns is simply done and counts as completed.
  if (has_verify) {
    const std::string reason = fmt::format("reached max iterations ({}) without passing verification", t.max);
    logging::Info("🔁 Session {}: LOOP ENDED — {}", id, reason);
    broadcastLoop(id, "loop_failed", t.n, t.max, t.loop, false, output, reason);
  } else {
    const std::string reason = fmt::format("completed {} iterations", t.max);
    logging::Info("🔁 Session {}: LOOP ENDED — {}", id, reason);
    broadcastLoop(id, "loop_completed", t.n, t.max, t.loop, true, "", reason);
  }
}

base::Status LoopMode::StopLoop(std::string_view session_id) {
  auto session = RZ_TRY(manager_.GetSession(session_id));
  return StopLoop(session);
}

base::Status LoopMode::StopLoop(const std::shared_ptr<AgentSession>& session) {
  bool was_active = false;
  std::int64_t count = 0;
  {
    std::lock_guard lock(session->loop_mu);
    was_active = session->loop_active;
    count = session->loop_iteration;
    session->loop_active = false;
    session->loop_stopped = true;
  }
  disarmWatchdog(session->ID);
  // Before the first finished turn the loop is not active, so such a stop sends no message. The
  // flag set above still keeps that turn from starting the loop when it ends.
  if (!was_active) return base::OkStatus();
  logging::Info("🔁 Session {}: loop STOPPED by user at iteration {}", session->ID, count);
  const Session record = manager_.CopySessionRecord(*session);
  const LoopConfig loop = record.Options.Loop.value_or(LoopConfig{});
  broadcastLoop(session->ID, "loop_stopped", count, loopGuards(loop).first, loop, std::nullopt, "", "stopped by user");
  return base::OkStatus();
}

// Finds the newest assistant message with text, skipping empty ones. A missing store, a failed
// read and a history without such a message all give "", which parseLoopPromise treats as no
// promise.
std::string LoopMode::lastAssistantText(std::string_view session_id) {
  SessionStorage* storage = manager_.Storage();
  if (storage == nullptr) return "";
  constexpr std::int64_t kPage = 50;
  std::int64_t before = 0;
  // Pages backwards through the history, and the limit keeps a long stretch without a reply from
  // being read to its beginning. It is tested between pages, so the last page is still searched in
  // full.
  for (std::int64_t seen = 0; seen < kLastReplyScanLimit;) {
    auto page = storage->GetLatestMessages(session_id, kPage, before);
    if (!page.ok() || page->first.empty()) return "";
    for (auto it = page->first.rbegin(); it != page->first.rend(); ++it) {
      if (it->Role == "assistant" && !it->Content.empty()) return it->Content;
    }
    if (!page->second) return "";
    seen += static_cast<std::int64_t>(page->first.size());
    // The front of a page is its oldest message. After a page with sequences 151 to 200, the next
    // one is asked for before 151.
    before = page->first.front().Sequence;
  }
  return "";
}

}  // namespace rezaza::server::agents
