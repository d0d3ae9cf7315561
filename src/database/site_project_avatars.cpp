// The avatar catalogue half of SiteProjectRepository.
#include <string>

#include "base/try.h"
#include "database/database.h"
#include "database/site_project_repository.h"
#include "database/sql/scan_rows.h"
#include "database/sql/time_column.h"

namespace rezaza::database {
namespace {

constexpr std::string_view kAvatarThemeColumns =
    "SELECT id, name, description, is_builtin, COALESCE(disabled, 0), avatar_count, "
    "representative_avatar_id, created_at, updated_at FROM avatar_themes ";
constexpr std::string_view kAvatarColumns =
    "SELECT id, theme_id, name, type, image_path, COALESCE(image_url, ''), COALESCE(style, ''), "
    "COALESCE(seed, ''), color, created_at FROM avatars ";

base::Status scanAvatarTheme(const sql::RowReader& row, AvatarTheme& t) {
  return row.Scan(t.ID, t.Name, t.Description, t.IsBuiltin, t.Disabled, t.AvatarCount,
                  t.RepresentativeAvatarID, t.CreatedAt, t.UpdatedAt);
}

base::Status scanAvatar(const sql::RowReader& row, Avatar& a) {
  return row.Scan(a.ID, a.ThemeID, a.Name, a.Type, a.ImagePath, a.ImageURL, a.Style, a.Seed,
                  a.Color, a.CreatedAt);
}

}  // namespace

base::Result<std::vector<AvatarTheme>> SiteProjectRepository::GetAvatarThemes() {
  sql::Rows rows = RZ_TRY(db_.GetDB().Query(std::string(kAvatarThemeColumns) +
                                       "ORDER BY is_builtin DESC, name ASC"));
  return sql::ScanAll<AvatarTheme>(rows, scanAvatarTheme);
}

base::Result<AvatarThemeDetail> SiteProjectRepository::GetAvatarTheme(std::int64_t theme_id) {
  AvatarThemeDetail detail;
  detail.Theme = RZ_TRY(sql::ScanRow<AvatarTheme>(
      db_.GetDB().QueryRow(std::string(kAvatarThemeColumns) + "WHERE id = ?", theme_id),
      scanAvatarTheme));
  detail.Avatars = RZ_TRY(GetThemeAvatars(theme_id));
  return detail;
}

base::Result<std::vector<Avatar>> SiteProjectRepository::GetThemeAvatars(std::int64_t theme_id) {
  sql::Rows rows = RZ_TRY(db_.GetDB().Query(
      std::string(kAvatarColumns) + "WHERE theme_id = ? ORDER BY name ASC", theme_id));
  return sql::ScanAll<Avatar>(rows, scanAvatar);
}

base::Status SiteProjectRepository::CreateAvatarTheme(AvatarTheme& t) {
  const sql::ExecResult res = RZ_TRY(db_.GetDB().Exec(
      "INSERT INTO avatar_themes (name, description, is_builtin, disabled, avatar_count, "
      "representative_avatar_id, created_at, updated_at) "
      "VALUES (?, ?, ?, 0, 0, NULL, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)",
      t.Name, t.Description, t.IsBuiltin));
  t.ID = res.last_insert_id;
  return base::OkStatus();
}

base::Status SiteProjectRepository::UpdateAvatarTheme(const AvatarTheme& t) {
  RZ_TRY(db_.GetDB().Exec(
      "UPDATE avatar_themes SET name = ?, description = ?, representative_avatar_id = ?, "
      "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
      t.Name, t.Description, t.RepresentativeAvatarID, t.ID));
  return base::OkStatus();
}

base::Status SiteProjectRepository::SetAvatarThemeDisabled(std::int64_t theme_id, bool disabled) {
  RZ_TRY(db_.GetDB().Exec(
      "UPDATE avatar_themes SET disabled = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
      disabled, theme_id));
  return base::OkStatus();
}

base::Status SiteProjectRepository::DeleteAvatarTheme(std::int64_t theme_id) {
  sql::Pool& pool = db_.GetDB();
  RZ_TRY_WRAP(pool.Exec("UPDATE agent_sessions SET selected_avatar_id = NULL WHERE "
                        "selected_avatar_id IN (SELECT id FROM avatars WHERE theme_id = ?)",
                        theme_id),
              "failed to clear session avatar references");
  RZ_TRY_WRAP(pool.Exec("UPDATE users SET avatar_id = NULL WHERE "
                        "avatar_id IN (SELECT id FROM avatars WHERE theme_id = ?)",
                        theme_id),
              "failed to clear user avatar references");
  RZ_TRY_WRAP(pool.Exec("DELETE FROM avatars WHERE theme_id = ?", theme_id),
              "failed to delete theme avatars");
  RZ_TRY_WRAP(pool.Exec("DELETE FROM avatar_themes WHERE id = ?", theme_id),
              "failed to delete avatar theme");
  return base::OkStatus();
}

base::Status SiteProjectRepository::CreateAvatar(Avatar& a) {
  sql::Pool& pool = db_.GetDB();
  const sql::ExecResult res = RZ_TRY(pool.Exec(
      "INSERT INTO avatars (theme_id, name, type, image_path, image_url, style, seed, color, "
      "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)",
      a.ThemeID, a.Name, a.Type, a.ImagePath, a.ImageURL, a.Style, a.Seed, a.Color));
  a.ID = res.last_insert_id;
  // A full recount, so a count that drifted (see the header) is mended here.
  RZ_TRY(pool.Exec("UPDATE avatar_themes SET avatar_count = (SELECT COUNT(*) FROM avatars "
                   "WHERE theme_id = ?), updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                   a.ThemeID, a.ThemeID));
  return base::OkStatus();
}

base::Result<Avatar> SiteProjectRepository::GetAvatarByID(std::int64_t avatar_id) {
  return sql::ScanRow<Avatar>(db_.GetDB().QueryRow(std::string(kAvatarColumns) + "WHERE id = ?", avatar_id),
                        scanAvatar);
}

base::Status SiteProjectRepository::DeleteAvatar(std::int64_t avatar_id) {
  Avatar avatar = RZ_TRY_WRAP(GetAvatarByID(avatar_id), "failed to get avatar");
  sql::Pool& pool = db_.GetDB();
  RZ_TRY_WRAP(pool.Exec("UPDATE agent_sessions SET selected_avatar_id = NULL WHERE "
                        "selected_avatar_id = ?",
                        avatar_id),
              "failed to clear avatar references");
  RZ_TRY_WRAP(pool.Exec("DELETE FROM avatars WHERE id = ?", avatar_id), "failed to delete avatar");
  RZ_TRY_WRAP(pool.Exec("UPDATE avatar_themes SET avatar_count = avatar_count - 1, "
                        "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                        avatar.ThemeID),
              "failed to update theme avatar count");
  return base::OkStatus();
}

base::Status SiteProjectRepository::UpdateAvatar(std::int64_t avatar_id, std::string_view name) {
  RZ_TRY(db_.GetDB().Exec("UPDATE avatars SET name = ? WHERE id = ?", name, avatar_id));
  return base::OkStatus();
}

}  // namespace rezaza::database
