/*
 * Adapts the shared connection pool to the interface through which the trust store runs its SQL.
 * Arguments arrive as plain strings and are turned into the pool's argument type for each call;
 * rows go back as plain strings in column order. The adapter's only state is the pool.
 */
#include "policy/trust_database.h"

#include <string>
#include <vector>

#include "base/try.h"
#include "database/sql/row.h"
#include "database/sql/sql_error.h"

namespace rezaza::server::agents {

namespace {

class PoolTrustDatabase final : public workspacetrust::TrustDatabase {
 public:
  explicit PoolTrustDatabase(database::sql::Pool pool) : pool_(std::move(pool)) {}

  base::Status Exec(std::string_view sql, std::span<const std::string> args) override {
    std::vector<database::sql::Arg> bound(args.begin(), args.end());
    RZ_TRY(pool_.ExecArgs(sql, bound));
    return base::OkStatus();
  }

  // Keeps three outcomes apart: a found row, a successful empty optional when nothing matched, and
  // an error for any other failure.
  base::Result<std::optional<std::vector<std::string>>> QueryRow(std::string_view sql,
                                                                std::span<const std::string> args) override {
    std::vector<database::sql::Arg> bound(args.begin(), args.end());
    auto row = pool_.QueryRowArgs(sql, bound);
    if (!row) {
      if (database::sql::IsNoRows(row.error())) return std::optional<std::vector<std::string>>();
      return row.error();
    }
    std::vector<std::string> out;
    for (int i = 0; i < row->ColumnCount(); ++i) {
      std::optional<std::string> text;
      RZ_TRY(database::sql::ConvertColumn(row->Column(i), text));
      // A column that leaves `text` unset still adds an empty string, so each value's index stays
      // its column's index.
      out.push_back(text.value_or(""));
    }
    return std::optional<std::vector<std::string>>(std::move(out));
  }

 private:
  database::sql::Pool pool_;
};

}  // namespace

std::shared_ptr<workspacetrust::TrustDatabase> NewPoolTrustDatabase(database::sql::Pool pool) {
  return std::make_shared<PoolTrustDatabase>(std::move(pool));
}

}  // namespace rezaza::server::agents
