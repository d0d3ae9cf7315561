#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/try.h"
#include "database/migrations/catalogue.h"
#include "database/migrations/migration_steps.h"

namespace rezaza::database::migrations::steps {

base::Result<bool> ColumnExists(sql::Querier& q, std::string_view table, std::string_view column) {
  auto row = RZ_TRY(q.QueryRow("SELECT COUNT(*) > 0 FROM pragma_table_info(?) WHERE name = ?", table, column));
  return RZ_TRY(row.Get<bool>(0));
}

base::Result<std::string> ModelsJson(const std::vector<std::string>& models) {
  base::json::Value list = base::json::Value::array();
  for (const auto& m : models) list.push_back(m);
  return base::json::Marshal(list);
}

base::Status SetProviderModels(sql::Tx& tx, std::string_view provider_id, std::string_view what,
                               const std::vector<std::string>& models,
                               std::optional<std::string_view> default_model) {
  auto json = RZ_TRY_WRAP(ModelsJson(models), fmt::format("failed to marshal {} models", what));
  base::Result<sql::ExecResult> updated =
      default_model
          ? tx.Exec("UPDATE providers SET models = ?, default_model = ?, updated_at = CURRENT_TIMESTAMP "
                    "WHERE provider_id = ?",
                    json, *default_model, provider_id)
          : tx.Exec("UPDATE providers SET models = ?, updated_at = CURRENT_TIMESTAMP WHERE provider_id = ?",
                    json, provider_id);
  if (!updated) return base::Wrap(updated.error(), fmt::format("failed to update {} models", what));
  return base::OkStatus();
}

base::Status RepointRetiredModels(sql::Tx& tx, std::string_view provider_id,
                                  const std::vector<std::string>& retired, std::string_view replacement,
                                  std::string_view row_message, std::string_view sessions_message) {
  if (retired.empty()) return base::OkStatus();
  // One `?` per retired name: the statement is made of fixed fragments, the names are bound.
  std::string marks = "?";
  for (std::size_t i = 1; i < retired.size(); ++i) marks += ", ?";
  std::vector<sql::Arg> args{sql::Arg(replacement), sql::Arg(provider_id)};
  for (const auto& name : retired) args.emplace_back(name);

  RZ_TRY_WRAP(tx.ExecArgs(fmt::format("UPDATE providers SET model_name = ?, updated_at = CURRENT_TIMESTAMP "
                                      "WHERE provider_id = ? AND model_name IN ({})",
                                      marks),
                          args),
              row_message);
  RZ_TRY_WRAP(tx.ExecArgs(fmt::format("UPDATE agent_sessions SET model_name = ? "
                                      "WHERE provider = ? AND model_name IN ({})",
                                      marks),
                          args),
              sessions_message);
  return base::OkStatus();
}

base::Status InsertConnectorIfMissing(sql::Tx& tx, std::string_view slug) {
  ConnectorSeed c = RZ_TRY(FindConnectorSeed(slug));
  RZ_TRY(tx.Exec("INSERT INTO connector_definitions "
                 "(slug, name, description, category, auth_type, icon, bg_class, sort_order, is_active) "
                 "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1) ON CONFLICT(slug) DO NOTHING",
                 c.Slug, c.Name, c.Description, c.Category, c.AuthType, c.Icon, c.BgClass, c.SortOrder));
  return base::OkStatus();
}

}  // namespace rezaza::database::migrations::steps
