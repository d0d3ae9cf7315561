// The user's key-value settings in `user_settings`: read, written and deleted one key at a
// time by the settings handlers, listed all at once, and used by the agent layer for its
// sandbox preferences under reserved keys.
//
// Errors are "failed to <action>: <cause>"; a missing key is "setting not found: <key>"
// (its cause is the no-rows error, so IsNoRows holds).
//
// Threads: safe from any thread. Reads hold the Database lock shared until their last row is
// read, writes hold it exclusively.
#pragma once

#include <string_view>
#include <vector>

#include "base/result.h"
#include "database/settings_provider_records.h"

namespace rezaza::database {

class Database;

class SettingsRepository {
 public:
  explicit SettingsRepository(Database& db) : db_(db) {}

  // The setting with that key, with `Key`, `Value` and both times; `ValueType` and
  // `Description` stay empty. "setting not found: %s", "failed to get user setting: %w".
  base::Result<UserSetting> GetUserSetting(std::string_view key);
  // Every setting, read as GetUserSetting reads one, newest `created_at` first.
  // "failed to query user settings: %w", "failed to scan user setting: %w"; a failure while
  // reading the rows returns the error, never a shortened list.
  base::Result<std::vector<UserSetting>> GetAllUserSettings();
  // Upserts `Key` and `Value`: a new key gets both times set to the current UTC time and the
  // column defaults for type ("string") and description; an existing key gets the value and a
  // new `updated_at` and keeps the rest. "failed to set user setting: %w".
  base::Status SetUserSetting(const UserSetting& setting);
  // Deletes the key; a missing key is no error. "failed to delete user setting: %w".
  base::Status DeleteUserSetting(std::string_view key);

 private:
  Database& db_;
};

}  // namespace rezaza::database
