// Stored times in result rows and statement parameters. Including this header lets
// `RowReader::Scan` and `RowReader::Get` fill `base::Time` and `std::optional<base::Time>`
// destinations from TIMESTAMP, DATETIME and DATE columns.
//
//   base::Time created; std::optional<base::Time> reviewed;
//   RZ_TRY(row.Scan(id, created, reviewed));
//   RZ_TRY(pool.Exec("UPDATE t SET updated_at = ? WHERE id = ?", StoredTimeText(now), id));
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "base/time_value.h"
#include "database/sql/row.h"

namespace rezaza::database::sql {

// A column as a time: a text as base::ParseStoredTime reads it (one trailing "Z" dropped,
// the stored forms in turn, no offset meaning UTC; text that fits none is the zero time), an
// integer as Unix seconds or, above 10^12 in magnitude, milliseconds. NULL converts only
// into an std::optional, which then stays empty; a REAL or BLOB value fails.
base::Status ConvertColumn(const ColumnValue& v, base::Time& out);

// The text a time is bound as: the time in its own zone, to the second with a fraction
// without trailing zeros, and the offset ("2024-03-05 08:08:09.12+01:00").
std::string StoredTimeText(const base::Time& t);
// The same for an optional time; nothing (bound as NULL) when it is absent.
std::optional<std::string> StoredTimeText(const std::optional<base::Time>& t);
// The text of the clock's current local time, as StoredTimeText writes it.
std::string NowStoredTimeText();

}  // namespace rezaza::database::sql
