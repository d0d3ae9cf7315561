/*
 * Turns a stored column value into the C++ type a caller asks for, and holds rows copied out of a
 * statement. RowReader's Get and Scan both go through Read, which checks the index, fetches the
 * value with Column and lets the destination type pick the ConvertColumn overload. A conversion
 * that fails comes back wrapped by ScanError with the column's index and name. Row keeps names and
 * values in two parallel vectors that grow together in Append.
 */
#include "database/sql/row.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace rezaza::database::sql {
namespace {

const char* typeName(ColumnType t) {
  switch (t) {
    case ColumnType::kNull: return "NULL";
    case ColumnType::kInteger: return "INTEGER";
    case ColumnType::kReal: return "REAL";
    case ColumnType::kText: return "TEXT";
    case ColumnType::kBlob: return "BLOB";
  }
  return "?";
}

base::Error unsupported(const ColumnValue& v, std::string_view dest) {
  return base::Errorf("converting {} to {} is unsupported", typeName(v.type), dest);
}

// Parses the whole text as a T; numbers embedded in other text do not count.
template <class T>
bool parseWhole(std::string_view text, T& out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  // Parsing must end exactly at the end of the text: "12abc" stops at the "a" and " 12" fails at
  // the space, since from_chars skips no blanks. In the first case `out` already holds 12, so its
  // value means nothing after a false result.
  return ec == std::errc() && ptr == end && !text.empty();
}

}  // namespace

base::Status ConvertColumn(const ColumnValue& v, std::string& out) {
  switch (v.type) {
    case ColumnType::kText:
    // Copies the bytes, so the string stays valid after the row behind the view is gone.
    case ColumnType::kBlob: out.assign(v.text); return base::OkStatus();
    case ColumnType::kInteger: out = fmt::format("{}", v.integer); return base::OkStatus();
    case ColumnType::kReal: out = fmt::format("{}", v.real); return base::OkStatus();
    // NULL leaves `out` untouched. The std::optional overload handles NULL before it delegates, so
    // this error reaches plain destinations only.
    case ColumnType::kNull: break;
  }
  return unsupported(v, "string");
}

base::Status ConvertColumn(const ColumnValue& v, std::int64_t& out) {
  switch (v.type) {
    case ColumnType::kInteger: out = v.integer; return base::OkStatus();
    case ColumnType::kText:
      if (parseWhole(v.text, out)) return base::OkStatus();
      return base::Errorf("converting TEXT {:?} to int64: invalid syntax", std::string(v.text));
    case ColumnType::kReal:
      // 3.0 converts to 3, while 3.5 differs from its truncated value and is refused. The bound
      // sits just below 2^63 (about 9.223e18), which keeps the cast defined. NaN fails the first
      // comparison and infinity the second.
      if (std::trunc(v.real) == v.real && std::abs(v.real) < 9.2e18) {
        out = static_cast<std::int64_t>(v.real);
        return base::OkStatus();
      }
      return base::Errorf("converting REAL {} to int64 loses its fraction", v.real);
    default: break;
  }
  return unsupported(v, "int64");
}

base::Status ConvertColumn(const ColumnValue& v, int& out) {
  std::int64_t wide = 0;
  // Going through the int64 overload gives int the same rules for TEXT and REAL. A value such as
  // 3000000000 passes there and is then stopped by the range check, before `out` is written.
  if (auto status = ConvertColumn(v, wide); !status.ok()) return status;
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    return base::Errorf("value {} out of range for int", wide);
  }
  out = static_cast<int>(wide);
  return base::OkStatus();
}

base::Status ConvertColumn(const ColumnValue& v, double& out) {
  switch (v.type) {
    case ColumnType::kReal: out = v.real; return base::OkStatus();
    // A double holds integers exactly up to 2^53; larger ones may be rounded.
    case ColumnType::kInteger: out = static_cast<double>(v.integer); return base::OkStatus();
    case ColumnType::kText:
      if (parseWhole(v.text, out)) return base::OkStatus();
      return base::Errorf("converting TEXT {:?} to float64: invalid syntax", std::string(v.text));
    default: break;
  }
  return unsupported(v, "float64");
}

base::Status ConvertColumn(const ColumnValue& v, bool& out) {
  switch (v.type) {
    case ColumnType::kInteger: out = v.integer > 0; return base::OkStatus();
    case ColumnType::kReal: out = v.real > 0; return base::OkStatus();
    case ColumnType::kText:
      // Only these exact spellings count, so "True" or "yes" is an error rather than false.
      if (v.text == "1" || v.text == "true" || v.text == "TRUE" || v.text == "t") {
        out = true;
        return base::OkStatus();
      }
      if (v.text == "0" || v.text == "false" || v.text == "FALSE" || v.text == "f") {
        out = false;
        return base::OkStatus();
      }
      return base::Errorf("converting TEXT {:?} to bool: invalid syntax", std::string(v.text));
    default: break;
  }
  return unsupported(v, "bool");
}

base::Status ConvertColumn(const ColumnValue& v, std::vector<std::uint8_t>& out) {
  if (v.type == ColumnType::kBlob || v.type == ColumnType::kText) {
    out.assign(v.text.begin(), v.text.end());
    return base::OkStatus();
  }
  return unsupported(v, "[]byte");
}

base::Status RowReader::CheckScanCount(std::size_t destinations) const {
  // The match must be exact: too few destinations fail just like too many. Scan calls this first,
  // so a mismatch leaves every destination unwritten.
  if (destinations == static_cast<std::size_t>(ColumnCount())) return base::OkStatus();
  return base::Errorf("sql: expected {} destination arguments in Scan, not {}", ColumnCount(),
                      destinations);
}

base::Error RowReader::IndexError(int i) const {
  return base::Errorf("sql: column index {} out of range [0, {})", i, ColumnCount());
}

base::Error RowReader::ScanError(int i, const base::Error& cause) const {
  return base::Wrap(cause, fmt::format("sql: Scan error on column index {}, name {:?}", i,
                                       ColumnName(i)));
}

ColumnValue Row::Column(int i) const {
  // The default ColumnValue has type kNull, so IsNull is true for a bad index. Read checks the
  // range itself, which is why Get and Scan report an index error instead of a NULL.
  if (i < 0 || i >= ColumnCount()) return {};
  const Stored& s = values_[static_cast<std::size_t>(i)];
  // The text is a view into this row's storage. Don't keep it across an Append, which may move the
  // stored strings.
  return ColumnValue{.type = s.type, .integer = s.integer, .real = s.real, .text = s.text};
}

std::string Row::ColumnName(int i) const {
  if (i < 0 || i >= ColumnCount()) return {};
  return names_[static_cast<std::size_t>(i)];
}

void Row::Append(std::string name, const ColumnValue& v) {
  names_.push_back(std::move(name));
  // The text is copied because `v` only views it; the row can then outlive its source.
  values_.push_back(Stored{.type = v.type, .integer = v.integer, .real = v.real,
                           .text = std::string(v.text)});
}

}  // namespace rezaza::database::sql
