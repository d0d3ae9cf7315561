// Migrations 1-7: user references on messages and sessions, first by user name, then by the
// users' UUIDs.

#include "base/try.h"
#include "database/migrations/migration_steps.h"

namespace rezaza::database::migrations::steps {
namespace {

// What one "add a user reference column" migration needs: where the column goes, how it is
// declared, how it is filled (may be empty) and the index made with it, with the wording of
// each failure.
struct UserRefColumn {
  std::string_view table;
  std::string_view column;
  std::string_view add_sql;
  std::string_view fill_sql;
  std::string_view index_sql;
  std::string_view check_error;
  std::string_view add_error;
  std::string_view fill_error;
  std::string_view index_error;
};

base::Status addUserRefColumn(sql::Tx& tx, const UserRefColumn& c) {
  bool present = RZ_TRY_WRAP(ColumnExists(tx, c.table, c.column), c.check_error);
  if (present) return base::OkStatus();
  RZ_TRY_WRAP(tx.ExecScript(c.add_sql), c.add_error);
  if (!c.fill_sql.empty()) RZ_TRY_WRAP(tx.ExecScript(c.fill_sql), c.fill_error);
  RZ_TRY_WRAP(tx.ExecScript(c.index_sql), c.index_error);
  return base::OkStatus();
}

// A random identifier in UUID text form, made by SQLite for each user without one.
constexpr std::string_view kFillUserIDs = R"SQL(
UPDATE users SET id = printf('%08x-%04x-%04x-%04x-%012x',
    abs(random()) % 4294967296,
    abs(random()) % 65536,
    (abs(random()) % 65536) | 16384,
    (abs(random()) % 65536) | 32768,
    abs(random()) % 281474976710656)
WHERE id IS NULL)SQL";

}  // namespace

base::Status AddUsersAvatarID(sql::Tx& tx, const MigrationPrint&) {
  return addUserRefColumn(
      tx, {.table = "users",
           .column = "avatar_id",
           .add_sql = "ALTER TABLE users ADD COLUMN avatar_id INTEGER REFERENCES avatars(id) ON DELETE SET NULL",
           .fill_sql = "",
           .index_sql = "CREATE INDEX IF NOT EXISTS idx_users_avatar_id ON users(avatar_id) "
                        "WHERE avatar_id IS NOT NULL",
           .check_error = "failed to check if avatar_id column exists",
           .add_error = "failed to add avatar_id column",
           .fill_error = "",
           .index_error = "failed to create index on avatar_id"});
}

base::Status AddMessagesUserID(sql::Tx& tx, const MigrationPrint&) {
  return addUserRefColumn(
      tx, {.table = "agent_messages",
           .column = "user_id",
           .add_sql = "ALTER TABLE agent_messages ADD COLUMN user_id TEXT "
                      "REFERENCES users(username) ON DELETE SET NULL",
           .fill_sql = "",
           .index_sql = "CREATE INDEX IF NOT EXISTS idx_agent_messages_user ON agent_messages(session_id, user_id) "
                        "WHERE user_id IS NOT NULL",
           .check_error = "failed to check if user_id column exists",
           .add_error = "failed to add user_id column",
           .fill_error = "",
           .index_error = "failed to create index on user_id"});
}

base::Status AddSessionsOwnerUserID(sql::Tx& tx, const MigrationPrint&) {
  return addUserRefColumn(
      tx, {.table = "agent_sessions",
           .column = "owner_user_id",
           .add_sql = "ALTER TABLE agent_sessions ADD COLUMN owner_user_id TEXT "
                      "REFERENCES users(username) ON DELETE SET NULL",
           .fill_sql = "",
           .index_sql = "CREATE INDEX IF NOT EXISTS idx_agent_sessions_owner "
                        "ON agent_sessions(owner_user_id, created_at DESC) WHERE owner_user_id IS NOT NULL",
           .check_error = "failed to check if owner_user_id column exists",
           .add_error = "failed to add owner_user_id column",
           .fill_error = "",
           .index_error = "failed to create index on owner_user_id"});
}

base::Status AddUsersUUID(sql::Tx& tx, const MigrationPrint&) {
  return addUserRefColumn(tx, {.table = "users",
                               .column = "id",
                               .add_sql = "ALTER TABLE users ADD COLUMN id TEXT",
                               .fill_sql = kFillUserIDs,
                               .index_sql = "CREATE UNIQUE INDEX IF NOT EXISTS idx_users_id ON users(id)",
                               .check_error = "failed to check if id column exists",
                               .add_error = "failed to add id column",
                               .fill_error = "failed to populate id column with UUIDs",
                               .index_error = "failed to create unique index on id"});
}

base::Status AddMessagesUserUUID(sql::Tx& tx, const MigrationPrint&) {
  return addUserRefColumn(
      tx, {.table = "agent_messages",
           .column = "user_uuid",
           .add_sql = "ALTER TABLE agent_messages ADD COLUMN user_uuid TEXT REFERENCES users(id) ON DELETE SET NULL",
           .fill_sql = "UPDATE agent_messages SET user_uuid = "
                       "(SELECT u.id FROM users u WHERE u.username = agent_messages.user_id) "
                       "WHERE user_id IS NOT NULL",
           .index_sql = "CREATE INDEX IF NOT EXISTS idx_agent_messages_user_uuid "
                        "ON agent_messages(session_id, user_uuid) WHERE user_uuid IS NOT NULL",
           .check_error = "failed to check if user_uuid column exists",
           .add_error = "failed to add user_uuid column",
           .fill_error = "failed to populate user_uuid from user_id",
           .index_error = "failed to create index on user_uuid"});
}

base::Status AddSessionsOwnerUUID(sql::Tx& tx, const MigrationPrint&) {
  return addUserRefColumn(
      tx, {.table = "agent_sessions",
           .column = "owner_uuid",
           .add_sql = "ALTER TABLE agent_sessions ADD COLUMN owner_uuid TEXT REFERENCES users(id) ON DELETE SET NULL",
           .fill_sql = "UPDATE agent_sessions SET owner_uuid = "
                       "(SELECT u.id FROM users u WHERE u.username = agent_sessions.owner_user_id) "
                       "WHERE owner_user_id IS NOT NULL",
           .index_sql = "CREATE INDEX IF NOT EXISTS idx_agent_sessions_owner_uuid "
                        "ON agent_sessions(owner_uuid, created_at DESC) WHERE owner_uuid IS NOT NULL",
           .check_error = "failed to check if owner_uuid column exists",
           .add_error = "failed to add owner_uuid column",
           .fill_error = "failed to populate owner_uuid from owner_user_id",
           .index_error = "failed to create index on owner_uuid"});
}

}  // namespace rezaza::database::migrations::steps
