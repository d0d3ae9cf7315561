// Giving older assistant messages their provider and model back from the model-switch notes
// that model switching stores as system messages.
#include <vector>

#include "base/try.h"
#include "database/sql/sql_error.h"
#include "engine/sqlite_session_storage.h"

namespace rezaza::server::agents {

namespace internal {

// Splits the text after the prefix at the arrow, then each side at its first "/", so a model name
// may itself contain slashes: "p/a → q/b/c" gives provider p with model a, then provider q with
// model b/c. Text that does not fit gives nullopt.
std::optional<ModelSwitch> ParseModelSwitchNote(std::string_view text) {
  if (text.size() <= 20 || !text.starts_with(kModelSwitchPrefix)) return std::nullopt;
  std::string_view rest = text.substr(kModelSwitchPrefix.size());
  constexpr std::string_view kArrow = " \xE2\x86\x92 ";
  const auto arrow = rest.find(kArrow);
  if (arrow == std::string_view::npos) return std::nullopt;
  const std::string_view before = rest.substr(0, arrow);
  const std::string_view after = rest.substr(arrow + kArrow.size());
  const auto b = before.find('/');
  const auto a = after.find('/');
  if (b == std::string_view::npos || a == std::string_view::npos) return std::nullopt;
  ModelSwitch out{std::string(before.substr(0, b)), std::string(before.substr(b + 1)), std::string(after.substr(0, a)),
                  std::string(after.substr(a + 1))};
  // A provider may be empty, but an empty model would leave a message looking unattributed.
  if (out.before_model.empty() || out.after_model.empty()) return std::nullopt;
  return out;
}

}  // namespace internal

// Works out which model was in force at each unattributed message by replaying the session's
// switch notes. Only the records in `page` change; nothing is written to the database.
base::Status SQLiteSessionStorage::restoreMessageAttribution(std::vector<MessageRecord>& page,
                                                            std::string_view session_id) {
  const auto unattributed = [](const MessageRecord& r) { return r.Role == "assistant" && r.ModelName.empty(); };
  bool any = false;
  for (const auto& r : page) any = any || unattributed(r);
  // Spares the queries when there is nothing to fill in.
  if (!any) return base::OkStatus();

  struct Transition {
    std::int64_t sequence;
    internal::ModelSwitch change;
  };
  std::vector<Transition> transitions;
  // Ascending order is required: the first transition supplies the starting model, and the loop
  // over the page stops at the first later one. Comparing with substr keeps the prefix match
  // case-sensitive, which LIKE by default is not.
  auto rows = db_.Query(
      "SELECT sequence, content FROM agent_messages WHERE session_id = ?1 AND role = 'system' "
      "AND substr(content, 1, length(?2)) = ?2 ORDER BY sequence ASC",
      session_id, kModelSwitchPrefix);
  if (!rows) return base::Wrap(rows.error(), "load message attribution");
  for (const database::sql::RowReader& row : *rows) {
    std::int64_t sequence = 0;
    std::string content;
    RZ_TRY(row.Scan(sequence, content));
    if (auto change = internal::ParseModelSwitchNote(content)) transitions.push_back({sequence, std::move(*change)});
  }
  RZ_TRY(rows->Err());

  std::string provider, model;
  if (!transitions.empty()) {
    // What the first switch moved away from was in force from the start of the session up to that
    // note.
    provider = transitions.front().change.before_provider;
    model = transitions.front().change.before_model;
  } else {
    // Without a switch, the session's own row decides: its model name, or else the model in its
    // options. json_valid guards json_extract, which raises an error on malformed JSON.
    auto row = db_.QueryRow(
        "SELECT COALESCE(provider, ''), COALESCE(NULLIF(model_name, ''), "
        "CASE WHEN json_valid(options) THEN json_extract(options, '$.model') END, '') "
        "FROM agent_sessions WHERE id = ?",
        session_id);
    if (row.ok()) {
      RZ_TRY(row->Scan(provider, model));
    } else if (!database::sql::IsNoRows(row.error())) {
      return std::move(row).error();
    }
  }

  for (auto& r : page) {
    if (!unattributed(r)) continue;
    // Each message starts again from the initial pair, so the page may be in any order.
    std::string p = provider, m = model;
    for (const auto& t : transitions) {
      // A switch counts only for messages with a higher sequence. With a to b at 5 and b to c at
      // 9, message 3 gets a, message 7 gets b and message 12 gets c.
      if (t.sequence >= r.Sequence) break;
      p = t.change.after_provider;
      m = t.change.after_model;
    }
    r.Provider = std::move(p);
    r.ModelName = std::move(m);
  }
  return base::OkStatus();
}

}  // namespace rezaza::server::agents
