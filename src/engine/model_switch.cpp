// The execution path of a session and the transcript that carries a conversation across a
// switch into a backend that cannot resume it.
#include "engine/model_switch.h"

#include <array>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/try.h"
#include "base/utf8.h"
#include "engine/agent_session.h"
#include "engine/direct_provider.h"
#include "engine/memory_injector.h"
#include "engine/session_manager.h"
#include "logging/logger.h"

namespace rezaza::server::agents {

namespace {

namespace json = base::json;

constexpr std::string_view kBlank = " \t\n\v\f\r";
// The tag of the replay frame, which no stored text may open or close.
constexpr std::array<std::string_view, 1> kReplayTags = {"conversation_history"};
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

constexpr std::string_view kReplayHead =
    "<conversation_history>\nThis session was switched to a different model/provider. The transcript below is the "
    "conversation so far, carried over so you can continue seamlessly. Treat it as prior context: do not repeat, "
    "summarize, or re-answer it unless asked.\n\n";
constexpr std::string_view kReplayTail = "\n</conversation_history>\n\n";

// The stored rows below a sequence, newest first (rows that share a sequence by their
// insertion order), so that reading can stop once the budget is spent.
constexpr std::string_view kTranscriptRows =
    "SELECT sequence, role, content, tool_uses, rowid FROM agent_messages "
    "WHERE session_id = ?1 AND (?2 <= 0 OR sequence < ?2) ORDER BY sequence DESC, rowid DESC";
// How many rows older than (sequence ?3, rowid ?4) give an entry: the count of what a whole
// read would have formatted and dropped. A user or system row gives one when its content is
// not blank, an assistant row also when its tool uses name a tool.
constexpr std::string_view kOlderEntries = R"SQL(
SELECT COUNT(*) FROM agent_messages m
WHERE m.session_id = ?1 AND (?2 <= 0 OR m.sequence < ?2)
  AND (m.sequence < ?3 OR (m.sequence = ?3 AND m.rowid < ?4))
  AND (trim(COALESCE(m.content, ''), ?5) != '' AND m.role IN ('user', 'system', 'assistant')
       OR m.role = 'assistant' AND m.tool_uses IS NOT NULL AND json_valid(m.tool_uses)
          AND json_type(m.tool_uses) = 'array'
          AND EXISTS (SELECT 1 FROM json_each(m.tool_uses) t
                      WHERE t.type = 'object' AND json_type(t.value, '$.name') = 'text'
                        AND json_extract(t.value, '$.name') != ''))
)SQL";

std::string_view trimBlank(std::string_view s) {
  const auto first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

// `text` cut to `limit` bytes on a character boundary, marked with "…" when cut.
std::string cutText(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return std::string(base::UTF8Prefix(text, limit)) + std::string(kEllipsis);
}

// The "[assistant tool_use]" and "[tool_result]" lines of a row's tool uses.
void appendToolUses(std::string& entry, std::string_view tool_uses) {
  auto parsed = json::Parse(tool_uses);
  if (!parsed || !parsed->is_array()) return;
  for (const json::Value& use : *parsed) {
    if (!use.is_object()) continue;
    auto name = use.find("name");
    if (name == use.end() || !name->is_string() || name->get<std::string>().empty()) continue;
    if (!entry.empty()) entry += '\n';
    auto input = use.find("input");
    const std::string encoded = json::Dump(input == use.end() ? json::Value(nullptr) : *input);
    entry += fmt::format("[assistant tool_use] {} {}", name->get<std::string>(),
                         cutText(encoded, kTranscriptToolInputBytes));
    auto result = use.find("result");
    if (result == use.end() || result->is_null()) continue;
    const std::string text = result->is_string() ? result->get<std::string>() : json::Dump(*result);
    const std::string_view trimmed = trimBlank(text);
    if (!trimmed.empty()) entry += "\n[tool_result] " + cutText(trimmed, kTranscriptToolResultBytes);
  }
}

}  // namespace

std::string switchMessage(std::string_view provider, std::string_view model, std::string_view mode) {
  if (mode == kHistoryRebuilt) return fmt::format("Switched to {}/{} - conversation history preserved", provider, model);
  if (mode == kHistoryResumed) return fmt::format("Switched to {}/{} - conversation resumed", provider, model);
  if (mode == kHistoryReplayed) {
    return fmt::format("Switched to {}/{} - conversation history will be carried over with your next message",
                       provider, model);
  }
  return fmt::format("Switched to {}/{}", provider, model);
}

std::string flattenContentBlocks(std::string_view content) {
  if (!trimBlank(content).starts_with('[')) return std::string(content);
  auto parsed = json::Parse(content);
  if (!parsed || !parsed->is_array()) return std::string(content);
  std::vector<std::string> parts;
  for (const json::Value& block : *parsed) {
    // A list with anything but blocks is no block list: the content stays as it is.
    if (!block.is_object()) return std::string(content);
    auto type = block.find("type");
    auto text = block.find("text");
    if ((type != block.end() && !type->is_string() && !type->is_null()) ||
        (text != block.end() && !text->is_string() && !text->is_null())) {
      return std::string(content);
    }
    const std::string kind = type != block.end() && type->is_string() ? type->get<std::string>() : "";
    if (kind == "text" && text != block.end() && text->is_string()) {
      if (const std::string_view t = trimBlank(text->get_ref<const std::string&>()); !t.empty()) {
        parts.emplace_back(t);
      }
    } else if (kind == "image") {
      parts.emplace_back("[image attached]");
    }
  }
  if (parts.empty()) return std::string(content);
  return fmt::format("{}", fmt::join(parts, "\n"));
}

std::string formatTranscriptEntry(std::string_view role, std::string_view content, std::string_view tool_uses,
                                  bool has_tool_uses) {
  const std::string flat = flattenContentBlocks(content);
  const std::string_view body = trimBlank(flat);
  std::string entry;
  if (role == "user" || role == "system") {
    if (body.empty()) return "";
    entry = fmt::format("[{}] {}", role, body);
  } else if (role == "assistant") {
    if (!body.empty()) entry = fmt::format("[assistant] {}", body);
    if (has_tool_uses && !tool_uses.empty() && tool_uses != "null") appendToolUses(entry, tool_uses);
    if (entry.empty()) return "";
  } else {
    return "";
  }
  return neutralizePromptTags(entry, kReplayTags);
}

// ---- The session manager's side ----

ExecutionPath SessionManager::resolveExecutionPath(const Session& session) {
  const SessionOptions& o = session.Options;
  if (isCodexProvider(o.Provider.value_or(""), session.ModelName)) return kPathCodex;
  std::string model = session.ModelName;
  if (model.empty()) model = o.Model.value_or("");
  if (model.empty()) model = config_.Model;
  if (isClaudeModel(model) || !shouldUseDirectProvider(o, session.ModelName)) return kPathClaudeSDK;
  return kPathDirect;
}

bool SessionManager::historyReplayPending(const AgentSession& session) {
  std::shared_lock lock(mu_);
  return session.Options.HistoryReplayPending.value_or(false);
}

std::string SessionManager::historyReplayPrefix(const std::string& session_id, std::int64_t before_sequence) {
  auto transcript = buildConversationTranscript(session_id, before_sequence, kTranscriptBudgetBytes);
  if (!transcript) {
    logging::Warning("Failed to build history transcript for session {}: {}", session_id,
                     transcript.error().message());
    return "";
  }
  const auto& [text, kept] = *transcript;
  if (kept == 0) return "";
  logging::Info("Replaying {} prior messages ({} chars) into first prompt for session {}", kept, text.size(),
                session_id);
  std::string out;
  out.reserve(kReplayHead.size() + text.size() + kReplayTail.size());
  out += kReplayHead;
  out += text;
  out += kReplayTail;
  return out;
}

base::Result<std::pair<std::string, int>> SessionManager::buildConversationTranscript(const std::string& session_id,
                                                                                       std::int64_t before_sequence,
                                                                                       std::size_t budget) {
  if (!db_.valid()) return std::pair<std::string, int>{"", 0};
  std::vector<std::string> kept;  // newest first
  std::size_t size = 0;
  std::int64_t omitted = 0;
  {
    auto rows = db_.Query(kTranscriptRows, session_id, before_sequence);
    if (!rows) return rows.error();
    for (const auto& row : *rows) {
      std::int64_t sequence = 0, rowid = 0;
      std::string role;
      std::optional<std::string> content, tool_uses;
      if (!row.Scan(sequence, role, content, tool_uses, rowid).ok()) continue;
      std::string entry =
          formatTranscriptEntry(role, content.value_or(""), tool_uses.value_or(""), tool_uses.has_value());
      if (entry.empty()) continue;
      // The newest entry is kept whole whatever its size; an older one only while the whole
      // stays within the budget, and once one does not, neither does anything older.
      if (!kept.empty() && size + entry.size() + 1 > budget) {
        rows->Close();
        auto older = db_.QueryRow(kOlderEntries, session_id, before_sequence, sequence, rowid, kBlank);
        if (!older) return older.error();
        RZ_TRY(older->Scan(omitted));
        ++omitted;  // this entry
        break;
      }
      size += entry.size() + 1;
      kept.push_back(std::move(entry));
    }
    if (auto err = rows->Err(); !err.ok()) return err.error();
  }
  if (kept.empty()) return std::pair<std::string, int>{"", 0};
  std::string text;
  if (omitted > 0) text = fmt::format("({} earlier messages omitted)\n", omitted);
  text.reserve(text.size() + size);
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    if (it != kept.rbegin()) text += '\n';
    text += *it;
  }
  return std::pair<std::string, int>{std::move(text), static_cast<int>(kept.size())};
}

}  // namespace rezaza::server::agents
