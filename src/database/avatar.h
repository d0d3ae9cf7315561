// The records of the avatar catalogue: a theme (a named set of avatars, built in or made by
// the user) and one avatar picture of a theme. JSON keys as the avatar REST API sends them;
// times travel as RFC 3339 text; omitempty keys are left out when empty or absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "base/time_value.h"

namespace rezaza::database {

// The stored kind of an avatar: kAvatarTypePreset or kAvatarTypeAIGenerated.
using AvatarType = std::string;
inline constexpr std::string_view kAvatarTypePreset = "preset";
inline constexpr std::string_view kAvatarTypeAIGenerated = "ai_generated";

// One row of `avatar_themes`.
struct AvatarTheme {
  std::int64_t ID = 0;                                // "id": assigned by the database
  std::string Name;                                   // "name": unique
  std::string Description;                            // "description", omitempty
  bool IsBuiltin = false;                             // "is_builtin": seeded with the program
  bool Disabled = false;                              // "disabled": hidden from choice
  std::int64_t AvatarCount = 0;                       // "avatar_count"
  std::optional<std::int64_t> RepresentativeAvatarID; // "representative_avatar_id", omitempty
  base::Time CreatedAt;                               // "created_at": stamped by the database
  base::Time UpdatedAt;                               // "updated_at": stamped at every update

  bool operator==(const AvatarTheme&) const = default;
};

// One row of `avatars`; the name is unique within the theme.
struct Avatar {
  std::int64_t ID = 0;      // "id": assigned by the database
  std::int64_t ThemeID = 0; // "theme_id": the avatar goes with its theme
  std::string Name;         // "name"
  AvatarType Type;          // "type"
  std::string ImagePath;    // "image_path", omitempty: local image file
  std::string ImageURL;     // "image_url", omitempty: externally hosted image
  std::string Style;        // "style", omitempty
  std::string Seed;         // "seed", omitempty
  std::string Color;        // "color", omitempty
  base::Time CreatedAt;     // "created_at": stamped by the database

  bool operator==(const Avatar&) const = default;
};

// A theme with its avatars by name.
struct AvatarThemeDetail {
  AvatarTheme Theme;           // "theme"
  std::vector<Avatar> Avatars; // "avatars"

  bool operator==(const AvatarThemeDetail&) const = default;
};

// JSON forms (avatar_json.cpp).
void to_json(base::json::Value& j, const AvatarTheme& theme);
void to_json(base::json::Value& j, const Avatar& avatar);
void to_json(base::json::Value& j, const AvatarThemeDetail& detail);

}  // namespace rezaza::database
