#include "database/settings_repository.h"

#include "base/error.h"
#include "base/try.h"
#include "database/database.h"
#include "database/sql/scan_rows.h"
#include "database/sql/sql_error.h"
#include "database/sql/time_column.h"

namespace rezaza::database {

namespace {

constexpr std::string_view kSelectSetting =
    "SELECT key, value, created_at, updated_at FROM user_settings";

base::Status scanUserSetting(const sql::RowReader& row, UserSetting& setting) {
  return row.Scan(setting.Key, setting.Value, setting.CreatedAt, setting.UpdatedAt);
}

}  // namespace

base::Result<UserSetting> SettingsRepository::GetUserSetting(std::string_view key) {
  auto lock = db_.ReadLock();
  auto setting =
      RZ_TRY_WRAP(sql::ScanOptionalRow<UserSetting>(
                      db_.GetDB().QueryRow(std::string(kSelectSetting) + " WHERE key = ?", key),
                      scanUserSetting),
                  "failed to get user setting");
  if (!setting) return base::Errorf("setting not found: {}", key).WithCause(sql::NoRowsError());
  return *std::move(setting);
}

base::Result<std::vector<UserSetting>> SettingsRepository::GetAllUserSettings() {
  auto lock = db_.ReadLock();
  auto rows =
      RZ_TRY_WRAP(db_.GetDB().Query(std::string(kSelectSetting) + " ORDER BY created_at DESC"),
                  "failed to query user settings");
  return sql::ScanAll<UserSetting>(rows, scanUserSetting, "failed to scan user setting",
                              "failed to query user settings");
}

base::Status SettingsRepository::SetUserSetting(const UserSetting& setting) {
  auto lock = db_.WriteLock();
  RZ_TRY_WRAP(db_.GetDB().Exec("INSERT INTO user_settings (key, value, created_at, updated_at) "
                               "VALUES (?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP) "
                               "ON CONFLICT(key) DO UPDATE SET value = excluded.value, "
                               "updated_at = CURRENT_TIMESTAMP",
                               setting.Key, setting.Value),
              "failed to set user setting");
  return base::OkStatus();
}

base::Status SettingsRepository::DeleteUserSetting(std::string_view key) {
  auto lock = db_.WriteLock();
  RZ_TRY_WRAP(db_.GetDB().Exec("DELETE FROM user_settings WHERE key = ?", key),
              "failed to delete user setting");
  return base::OkStatus();
}

}  // namespace rezaza::database
