/*
 * Turns a theme, a single avatar, or a theme with its avatars into JSON. Each overload replaces
 * whatever the target held with a new object and adds the keys in field order; the detail form
 * reuses the other two overloads for its nested parts.
 */
#include "database/avatar.h"

#include "base/json_codec.h"

namespace rezaza::database {

void to_json(base::json::Value& j, const AvatarTheme& t) {
  namespace json = base::json;
  j = json::Value::object();
  json::Put(j, "id", t.ID);
  json::Put(j, "name", t.Name);
  json::PutOmitEmpty(j, "description", t.Description);
  json::Put(j, "is_builtin", t.IsBuiltin);
  json::Put(j, "disabled", t.Disabled);
  json::Put(j, "avatar_count", t.AvatarCount);
  json::PutOmitEmpty(j, "representative_avatar_id", t.RepresentativeAvatarID);
  json::Put(j, "created_at", t.CreatedAt);
  json::Put(j, "updated_at", t.UpdatedAt);
}

void to_json(base::json::Value& j, const Avatar& a) {
  namespace json = base::json;
  j = json::Value::object();
  json::Put(j, "id", a.ID);
  json::Put(j, "theme_id", a.ThemeID);
  json::Put(j, "name", a.Name);
  json::Put(j, "type", a.Type);
  json::PutOmitEmpty(j, "image_path", a.ImagePath);
  json::PutOmitEmpty(j, "image_url", a.ImageURL);
  json::PutOmitEmpty(j, "style", a.Style);
  json::PutOmitEmpty(j, "seed", a.Seed);
  json::PutOmitEmpty(j, "color", a.Color);
  json::Put(j, "created_at", a.CreatedAt);
}

void to_json(base::json::Value& j, const AvatarThemeDetail& d) {
  namespace json = base::json;
  j = json::Value::object();
  json::Put(j, "theme", d.Theme);
  // Starting from an array rather than a default value, which would be null, makes a theme without
  // avatars send an empty list.
  json::Value avatars = json::Value::array();
  // Each push converts the record through the Avatar overload above.
  for (const Avatar& a : d.Avatars) avatars.push_back(a);
  json::Put(j, "avatars", avatars);
}

}  // namespace rezaza::database
