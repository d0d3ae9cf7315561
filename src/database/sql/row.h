// Reading the columns of a result row by index.
//
//   std::string id; std::optional<std::string> note; bool active = false;
//   RZ_TRY(row.Scan(id, note, active));                  // all columns, in order
//   auto count = RZ_TRY(row.Get<std::int64_t>(0));       // one column
//
// Supported destinations: std::string, std::int64_t, int, double, bool, std::vector<uint8_t>
// (bytes of a BLOB or TEXT) and std::optional of any of them. The conversions follow the
// stored values convention: a NULL goes only into an std::optional (which becomes empty)
// and is an error for any other destination; an INTEGER reads as bool true when it is
// greater than 0; INTEGER and REAL values read into std::string as their decimal text;
// TEXT reads into a number only when the whole text is that number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace rezaza::database::sql {

enum class ColumnType { kNull, kInteger, kReal, kText, kBlob };

// A view of one column of a row; the text refers to the row and is valid while it is.
struct ColumnValue {
  ColumnType type = ColumnType::kNull;
  std::int64_t integer = 0;
  double real = 0;
  std::string_view text;  // kText and kBlob
};

// Conversion of one column into a destination; false with a reason when it cannot be done.
// Defined for every supported destination type.
base::Status ConvertColumn(const ColumnValue& v, std::string& out);
base::Status ConvertColumn(const ColumnValue& v, std::int64_t& out);
base::Status ConvertColumn(const ColumnValue& v, int& out);
base::Status ConvertColumn(const ColumnValue& v, double& out);
base::Status ConvertColumn(const ColumnValue& v, bool& out);
base::Status ConvertColumn(const ColumnValue& v, std::vector<std::uint8_t>& out);
template <class T>
base::Status ConvertColumn(const ColumnValue& v, std::optional<T>& out) {
  if (v.type == ColumnType::kNull) {
    out.reset();
    return base::OkStatus();
  }
  T value{};
  auto status = ConvertColumn(v, value);
  if (status.ok()) out = std::move(value);
  return status;
}

// The read interface of a row; `Row` (a copied row) and `Rows` (the current row of a
// running query) provide it.
class RowReader {
 public:
  virtual ~RowReader() = default;

  virtual int ColumnCount() const = 0;
  // Column `i` (0-based); a NULL view for an index out of range.
  virtual ColumnValue Column(int i) const = 0;
  virtual std::string ColumnName(int i) const = 0;

  bool IsNull(int i) const { return Column(i).type == ColumnType::kNull; }

  // Column `i` converted to T. Errors: the index is out of range ("sql: column index %d out
  // of range"), or the value does not convert ("sql: Scan error on column index %d, name
  // %q: ...").
  template <class T>
  base::Result<T> Get(int i) const {
    T out{};
    if (auto status = Read(i, out); !status.ok()) return std::move(status).error();
    return out;
  }

  // Copies every column, in order, into `out...`; the number of destinations must equal the
  // number of columns ("sql: expected %d destination arguments in Scan, not %d"). Stops at
  // the first column that does not convert.
  template <class... T>
  base::Status Scan(T&... out) const {
    if (auto status = CheckScanCount(sizeof...(T)); !status.ok()) return status;
    int i = 0;
    base::Status status = base::OkStatus();
    ((status.ok() ? (status = Read(i++, out), 0) : 0), ...);
    return status;
  }

 private:
  template <class T>
  base::Status Read(int i, T& out) const {
    if (i < 0 || i >= ColumnCount()) return IndexError(i);
    auto status = ConvertColumn(Column(i), out);
    if (!status.ok()) return ScanError(i, status.error());
    return status;
  }
  base::Status CheckScanCount(std::size_t destinations) const;
  base::Error IndexError(int i) const;
  base::Error ScanError(int i, const base::Error& cause) const;
};

// A row copied out of its statement; it owns its values and names.
class Row final : public RowReader {
 public:
  Row() = default;

  int ColumnCount() const override { return static_cast<int>(values_.size()); }
  ColumnValue Column(int i) const override;
  std::string ColumnName(int i) const override;

  // Appends a column (used by the statement layer when it copies a row).
  void Append(std::string name, const ColumnValue& v);

 private:
  struct Stored {
    ColumnType type = ColumnType::kNull;
    std::int64_t integer = 0;
    double real = 0;
    std::string text;
  };
  std::vector<std::string> names_;
  std::vector<Stored> values_;
};

}  // namespace rezaza::database::sql
