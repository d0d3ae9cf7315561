#include "automation/auto_handoff.h"

#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "base/time_text.h"
#include "engine/session_storage.h"
#include "logging/logger.h"
#include "engine/agent_session.h"
#include "automation/automation_clock.h"
#include "automation/handover.h"
#include "automation/session_automation_access.h"
#include "engine/session_manager.h"

namespace rezaza::server::agents {
namespace {

using Access = SessionAutomationAccess;

constexpr std::size_t kShortSourceIDChars = 8;

bool isHandoffContinuationByte(unsigned char c) { return (c & 0xC0) == 0x80; }

// Rounds to the nearest multiple, halfway values away from zero.
base::Duration roundToMultiple(base::Duration d, base::Duration m) {
  const auto half = m / 2;
  if (d >= base::Duration::max() - m || d <= base::Duration::min() + m) return d;  // saturated
  if (d >= base::Duration::zero()) return ((d + half) / m) * m;
  return -(((-d + half) / m) * m);
}

std::string shortSourceID(std::string_view id) { return std::string(id.substr(0, std::min(id.size(), kShortSourceIDChars))); }

}  // namespace

const std::string_view kAutoHandoffSummaryRequest =
    "SYSTEM: AUTO-HANDOFF TRIGGERED. This session has reached its message limit and will be handed off to a "
    "continuation agent.\n\nYou MUST provide a detailed handoff summary so the next agent can continue seamlessly. "
    "Include ALL of the following:\n\n## Original Task\nWhat was the user's original request? Quote it exactly if "
    "possible.\n\n## Work Completed\nList EVERY specific action you took: files read, files modified, commands run, "
    "APIs called, findings discovered. Be exhaustive.\n\n## Key Findings\nWhat did you discover? Include specific "
    "details, error messages, data values, URLs visited, test results.\n\n## Current Status\nWhere exactly did you "
    "leave off? What were you in the middle of doing?\n\n## Remaining Work\nWhat still needs to be done to complete "
    "the original task?\n\n## Important Context\nAny gotchas, decisions made, environment details, or critical "
    "information the next agent needs.\n\nDo NOT use any tools. Summarize from your conversation memory. Be "
    "SPECIFIC and DETAILED — the next agent has no other context.";

base::json::Value AutoHandoffMessageJson(const AutoHandoffMessage& m) {
  base::json::Value j = base::json::Value::object();
  j["type"] = m.Type;
  j["source_session_id"] = m.SourceSessionID;
  j["target_session_id"] = m.TargetSessionID;
  j["reason"] = m.Reason;
  j["message_count"] = m.MessageCount;
  j["threshold"] = m.Threshold;
  return j;
}

std::string extractTextContent(std::string_view content) {
  if (content.empty()) return "";
  if (content.front() == '[') {
    auto parsed = base::json::Parse(content);
    if (parsed.ok() && parsed->is_array()) {
      bool objects = true;
      for (const auto& item : *parsed) objects = objects && item.is_object();
      if (objects) {
        std::string out;
        for (const auto& item : *parsed) {
          const auto text = item.find("text");
          if (text == item.end() || !text->is_string() || text->get_ref<const std::string&>().empty()) continue;
          if (!out.empty()) out.push_back('\n');
          out += text->get_ref<const std::string&>();
        }
        return out;
      }
    }
  }
  if (content.front() != '{') return std::string(content);
  auto parsed = base::json::Parse(content);
  if (!parsed.ok() || !parsed->is_object()) return std::string(content);
  const auto text = parsed->find("text");
  return text != parsed->end() && text->is_string() ? text->get<std::string>() : std::string();
}

std::string cutWithEllipsis(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Never inside a character: back off to the start of the one the limit falls in.
  std::size_t cut = limit;
  while (cut > 0 && isHandoffContinuationByte(static_cast<unsigned char>(text[cut]))) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

std::string autoHandoffTimeText(std::string_view deadline, base::Time now) {
  if (deadline.empty()) return "";
  auto parsed = base::ParseRFC3339(deadline);
  if (!parsed.ok()) return "";
  const base::Duration left = roundToMultiple(parsed->Sub(now), std::chrono::minutes(1));
  const base::CivilTime clock = parsed->Civil();
  return fmt::format("\nTime remaining: {} (deadline: {:02d}:{:02d})", base::FormatDuration(left), clock.hour,
                     clock.minute);
}

std::string autoHandoffContextText(std::string_view task, std::string_view summary) {
  std::string parts;
  if (!task.empty()) parts = "## Original Task:\n" + std::string(task);
  if (!summary.empty()) {
    if (!parts.empty()) parts += "\n\n";
    parts += "## Previous Agent's Handoff Summary:\n" + std::string(summary);
  }
  return parts.empty() ? "" : "\n\n" + parts;
}

std::string buildContinuationPrompt(const ContinuationPromptValues& v) {
  return fmt::format(
      "# Auto-Handoff Continuation (chain {}/{})\n\nThis session was automatically created because the previous "
      "session ({}) reached its message limit ({} messages).\nYou have {} remaining auto-handoffs before the chain "
      "stops.{}\n\n## Instructions\n- Review the conversation context below to understand what was being worked "
      "on\n- Continue the task from where it left off\n- If the task appears to be complete, summarize what was "
      "accomplished and stop\n- Do NOT restart the task from scratch{}",
      v.depth, v.max_depth, shortSourceID(v.source_id), v.message_count, v.remaining, v.time_text, v.context_text);
}

// ---- The check and the hand-off ----

AutoHandoff::AutoHandoff(SessionManager& manager, Handovers& handovers, std::shared_ptr<AutomationClock> clock)
    : manager_(manager), handovers_(handovers), clock_(clock ? std::move(clock) : SystemAutomationClock()) {}

AutoHandoff::~AutoHandoff() { Close(); }

void AutoHandoff::Close() { tasks_.Close(); }

AutoHandoffCheck AutoHandoff::checkAutoHandoff(const std::shared_ptr<AgentSession>& session) {
  Session record = manager_.CopySessionRecord(*session);
  const SessionOptions& o = record.Options;
  const std::int64_t threshold = o.AutoHandoffAfterMessages.value_or(0);
  if (threshold <= 0) return AutoHandoffCheck::kOff;
  if (record.MessageCount < threshold) {
    logging::Debug("Session {}: auto-handoff check: {}/{} messages (not yet)", session->ID, record.MessageCount,
                   threshold);
    return AutoHandoffCheck::kNotYet;
  }
  {
    std::lock_guard lock(session->auto_handoff_mu);
    if (session->auto_handoff_triggered) {
      logging::Debug("Session {}: auto-handoff already triggered, skipping", session->ID);
      return AutoHandoffCheck::kAlreadyTriggered;
    }
    session->auto_handoff_triggered = true;
  }

  std::string deadline = o.AutoHandoffDeadline.value_or("");
  const std::int64_t max_minutes = o.AutoHandoffMaxMinutes.value_or(0);
  if (deadline.empty() && max_minutes > 0) {
    deadline = base::FormatRFC3339(record.CreatedAt.Add(AutomationMinutes(max_minutes)));
    // Stored with the options, so the whole chain shares it.
    auto changed = manager_.UpdateSessionOptions(session->ID, [&](SessionOptions& live) {
      live.AutoHandoffDeadline = deadline;
    });
    if (changed.ok()) {
      record = *std::move(changed);
    } else {
      logging::Warning("Session {}: failed to store the auto-handoff deadline: {}", session->ID,
                       changed.error().message());
      record.Options.AutoHandoffDeadline = deadline;
    }
    logging::Info("🔄 Session {}: computed deadline {} from max_minutes {}", session->ID, deadline, max_minutes);
  }
  if (!deadline.empty()) {
    if (auto when = base::ParseRFC3339(deadline); when.ok() && when->Before(clock_->Now())) {
      logging::Info("🔄 Session {}: auto-handoff BLOCKED - deadline {} has passed", session->ID, deadline);
      return AutoHandoffCheck::kBlockedDeadline;
    }
  }

  const std::int64_t depth = record.Options.AutoHandoffChainDepth.value_or(0);
  const std::int64_t max_depth =
      record.Options.AutoHandoffMaxChainDepth.value_or(0) > 0 ? *record.Options.AutoHandoffMaxChainDepth
                                                              : kDefaultAutoHandoffMaxChainDepth;
  if (depth >= max_depth) {
    logging::Info("🔄 Session {}: auto-handoff BLOCKED - chain depth {} reached max {}", session->ID, depth, max_depth);
    return AutoHandoffCheck::kBlockedDepth;
  }

  logging::Info("🔄 Session {}: AUTO-HANDOFF TRIGGERED! {} messages >= threshold {} (chain depth {}/{})", session->ID,
                record.MessageCount, threshold, depth, max_depth);
  if (starter_) {
    starter_(threshold, depth, record);
  } else if (!tasks_.Spawn([this, threshold, depth, record](const base::ContextPtr& life) {
               executeAutoHandoff(threshold, depth, record, life);
             })) {
    logging::Error("🔄 Auto-handoff of session {} could not start", session->ID);
  }
  return AutoHandoffCheck::kStarted;
}

bool AutoHandoff::waitUntilSettled(const std::string& session_id, int looks, const base::ContextPtr& life) {
  for (int i = 0; i < looks; ++i) {
    if (!clock_->Sleep(kAutoHandoffPollStep, life)) return false;
    const std::optional<Session> live = Access::LiveRecord(manager_, session_id);
    if (!live || live->Status == kSessionStatusIdle || live->Status == kSessionStatusEnded) return true;
  }
  return false;
}

void AutoHandoff::readContext(const std::string& session_id, std::string& task, std::string& summary) {
  SessionStorage* storage = manager_.Storage();
  if (storage == nullptr) return;
  if (auto first = storage->GetMessages(session_id, kAutoHandoffContextMessages, 0); first.ok()) {
    for (const MessageRecord& m : first->first) {
      if (m.Role != "user") continue;
      const std::string text = extractTextContent(m.Content);
      if (text.empty() || text.find("AUTO-HANDOFF TRIGGERED") != std::string::npos ||
          text.find("Auto-Handoff Continuation") != std::string::npos) {
        continue;
      }
      task = cutWithEllipsis(text, kAutoHandoffTaskBytes);
      break;
    }
  }
  if (auto latest = storage->GetLatestMessages(session_id, kAutoHandoffContextMessages, 0); latest.ok()) {
    for (auto it = latest->first.rbegin(); it != latest->first.rend(); ++it) {
      if (it->Role != "assistant") continue;
      const std::string text = extractTextContent(it->Content);
      if (text.empty()) continue;
      summary = cutWithEllipsis(text, kAutoHandoffSummaryBytes);
      break;
    }
  }
}

void AutoHandoff::executeAutoHandoff(std::int64_t threshold, std::int64_t depth, const Session& source,
                                     const base::ContextPtr& life) {
  const std::string& id = source.ID;
  const std::int64_t count = source.MessageCount;

  logging::Info("🔄 Interrupting source session {} before handoff...", id);
  if (auto st = manager_.InterruptSession(id); !st) {
    logging::Warning("🔄 Failed to interrupt source session {} (may already be idle): {}", id, st.error().message());
  }
  (void)waitUntilSettled(id, kAutoHandoffIdleLooks, life);
  if (life->Done()) return;

  logging::Info("🔄 Requesting handoff summary from session {} ({} messages)...", id, count);
  if (auto st = manager_.SendPrompt(id, kAutoHandoffSummaryRequest, std::nullopt); !st) {
    logging::Warning("🔄 Failed to request summary from session {}: {}", id, st.error().message());
  } else if (waitUntilSettled(id, kAutoHandoffSummaryLooks, life)) {
    logging::Info("🔄 Summary received from session {}", id);
  } else if (life->Done()) {
    return;
  } else {
    logging::Warning("🔄 Session {}: summary request timed out after 90s, proceeding with available context", id);
  }

  HandoverOptions options;
  options.IncludeMessages = true;
  options.IncludeContext = true;
  options.IncludeWorkingDir = true;
  options.MessageLimit = kAutoHandoffMessageLimit;
  options.HandoverNote = fmt::format(
      "Auto-handoff: session reached {} messages (threshold: {}). Continue working on the same task.", count,
      threshold);
  options.PreserveYOLOMode = true;
  options.PreserveAlwaysAllowRules = true;
  auto created = handovers_.CreateHandover(id, options);
  if (!created.ok()) {
    logging::Error("🔄 Auto-handoff failed to create handover for session {}: {}", id, created.error().message());
    return;
  }
  const std::string token = created->HandoverToken;
  logging::Info("🔄 Auto-handoff: created handover token {} for session {}", ShortHandoverToken(token), id);

  SessionOptions config = source.Options;
  config.AutoHandoffChainDepth = depth + 1;
  config.AutoHandoffDeadline = source.Options.AutoHandoffDeadline;
  config.AutoHandoffMaxMinutes = source.Options.AutoHandoffMaxMinutes;

  std::string task, summary;
  readContext(id, task, summary);
  const std::string context = autoHandoffContextText(task, summary);
  std::string prompt;
  if (const std::string custom = source.Options.AutoHandoffPrompt.value_or(""); !custom.empty()) {
    prompt = custom + context;
  } else {
    const std::int64_t max_depth = source.Options.AutoHandoffMaxChainDepth.value_or(0) > 0
                                       ? *source.Options.AutoHandoffMaxChainDepth
                                       : kDefaultAutoHandoffMaxChainDepth;
    prompt = buildContinuationPrompt({.depth = depth + 1,
                                      .max_depth = max_depth,
                                      .source_id = id,
                                      .message_count = count,
                                      .remaining = max_depth - depth - 1,
                                      .time_text = autoHandoffTimeText(config.AutoHandoffDeadline.value_or(""),
                                                                       clock_->Now()),
                                      .context_text = context});
  }

  AcceptHandoverRequest request;
  request.Token = token;
  request.NewSessionConfig = config;
  request.AutoStart = true;
  request.InitialPrompt = prompt;
  request.KeepPermissions = true;
  request.CarryAutoHandoffChain = true;
  // No owner given: the continuation belongs to the source's owner.
  auto accepted = handovers_.applyHandover(request);
  if (!accepted.ok()) {
    logging::Error("🔄 Auto-handoff failed to accept handover for session {}: {}", id, accepted.error().message());
    return;
  }
  const std::string target = accepted->SessionID;
  logging::Info("🔄 Auto-handoff complete! Session {} → {} (token: {})", id, target, ShortHandoverToken(token));

  // The source's work is over: its CLI (started for the summary) is closed and the session
  // ended, its worktree left to the continuation that works in it.
  (void)Access::EndHandedOff(manager_, id);

  base::json::Value reply = *accepted;
  Access::BroadcastToSession(manager_, id, reply);
  AutoHandoffMessage note{.SourceSessionID = id,
                          .TargetSessionID = target,
                          .Reason = fmt::format("Message count {} reached threshold {}", count, threshold),
                          .MessageCount = count,
                          .Threshold = threshold};
  Access::BroadcastToSession(manager_, id, AutoHandoffMessageJson(note));
  logging::Info("🔄 Auto-handoff notifications broadcast: session {} → {}", id, target);
}

}  // namespace rezaza::server::agents
