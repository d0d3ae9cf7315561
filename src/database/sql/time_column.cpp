/*
 * Converts between base::Time and its stored column forms, leaving the parsing and formatting to
 * base. Reading goes through a ConvertColumn overload that the templates in row.h pick up; writing
 * goes through StoredTimeText.
 */
#include "database/sql/time_column.h"

#include "base/time_text.h"

namespace rezaza::database::sql {

base::Status ConvertColumn(const ColumnValue& v, base::Time& out) {
  switch (v.type) {
    case ColumnType::kText:
      // Text gives an OK status whatever it holds; a caller that must detect unreadable text has
      // to check for the zero time.
      out = base::ParseStoredTime(v.text);
      return base::OkStatus();
    case ColumnType::kInteger:
      out = base::StoredTimeFromInteger(v.integer);
      return base::OkStatus();
    case ColumnType::kNull: return base::Error("converting NULL to time.Time is unsupported");
    case ColumnType::kReal: return base::Error("converting REAL to time.Time is unsupported");
    case ColumnType::kBlob: return base::Error("converting BLOB to time.Time is unsupported");
  }
  return base::Error("unsupported column type for time.Time");
}

std::string StoredTimeText(const base::Time& t) { return base::FormatStoredTime(t); }

std::optional<std::string> StoredTimeText(const std::optional<base::Time>& t) {
  if (!t) return std::nullopt;
  // Dereferencing selects the base::Time overload, so this does not call itself.
  return StoredTimeText(*t);
}

std::string NowStoredTimeText() { return StoredTimeText(base::Time::Now()); }

}  // namespace rezaza::database::sql
