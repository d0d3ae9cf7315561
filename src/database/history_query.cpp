/*
 * Builds the SELECT for a history list and runs the insert of a history entry. The constructor
 * collects conditions and arguments side by side, then appends ordering and paging. Placeholders
 * are matched by position, so each argument must be added in the order its `?` appears in the
 * text.
 */
#include "database/history_query.h"

#include "database/sql/time_column.h"

namespace rezaza::database::detail {

// Only fixed fragments enter the text; every value of the query is a parameter.
HistoryStatement::HistoryStatement(std::string_view select_from, const CommandHistoryQuery& query,
                                   bool filter_tool)
    : sql_(select_from) {
  std::vector<std::string_view> conditions;
  if (!query.ConversationID.empty()) {
    conditions.push_back("conversation_id = ?");
    args_.emplace_back(query.ConversationID);
  }
  if (query.StartDate) {
    // The text is kept in a member because the argument refers to it; a local string would be gone
    // before the statement runs.
    start_text_ = sql::StoredTimeText(*query.StartDate);
    conditions.push_back("executed_at >= ?");
    args_.emplace_back(start_text_);
  }
  if (query.EndDate) {
    end_text_ = sql::StoredTimeText(*query.EndDate);
    conditions.push_back("executed_at <= ?");
    args_.emplace_back(end_text_);
  }
  if (filter_tool && !query.ToolName.empty()) {
    conditions.push_back("tool_name = ?");
    args_.emplace_back(query.ToolName);
  }
  // With only a conversation and an offset of 20, the text ends in "WHERE conversation_id = ?
  // ORDER BY executed_at DESC LIMIT -1 OFFSET ?", with two arguments.
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    sql_ += i == 0 ? " WHERE " : " AND ";
    sql_ += conditions[i];
  }
  sql_ += " ORDER BY executed_at DESC";
  // SQLite takes OFFSET only after a LIMIT; -1 is no limit.
  if (query.Limit > 0) {
    sql_ += " LIMIT ?";
    args_.emplace_back(query.Limit);
  } else if (query.Offset > 0) {
    sql_ += " LIMIT -1";
  }
  if (query.Offset > 0) {
    sql_ += " OFFSET ?";
    args_.emplace_back(query.Offset);
  }
}

base::Result<std::int64_t> InsertHistoryEntry(Database& db, std::string_view sql,
                                              std::span<const sql::Arg> args) {
  auto lock = db.WriteLock();
  const sql::ExecResult result = RZ_TRY(db.GetDB().ExecArgs(sql, args));
  return result.last_insert_id;
}

}  // namespace rezaza::database::detail
