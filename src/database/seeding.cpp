/*
 * Brings the stored avatar themes into line with a fixed table and adds a first project when there
 * is none. The theme pass reads what is stored, marks which table entries it finds, deletes the
 * other built-in themes and then creates the missing entries with their avatars. Trouble with a
 * single avatar, a representative or a removal is printed and passed over, while a failed read or
 * a failed theme or project creation is returned to the caller.
 */
#include "database/seeding.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/try.h"
#include "base/uuid.h"
#include "database/project_repository.h"
#include "database/site_project_repository.h"

namespace rezaza::database {
namespace {

// The name is the key that stored themes are matched by, so changing one here makes the old stored
// theme, if built-in, a legacy one to be removed. The prefix goes into the image file names.
struct SeedCatTheme {
  std::string_view name;
  std::string_view file_prefix;
  std::string_view description;
};

// In the order they are created.
constexpr std::array<SeedCatTheme, 3> kSeedCatThemes = {{
    {"Neon Cats", "cat", "Neon cyberpunk cat avatars with glowing portraits"},
    {"Zarvo Cats", "cat-zarvo", "Surrealist Zarvo-inspired cat avatars"},
    {"Line Cats", "cat-line", "Minimal line art cat avatars"},
}};

// The key is used only to build the image path; the name and colour are stored with the avatar.
struct SeedCatAvatar {
  std::string_view key;
  std::string_view name;
  std::string_view color;
};

// The same twelve avatars in every theme, in creation order.
constexpr std::array<SeedCatAvatar, 12> kSeedCatAvatars = {{
    {"coder", "Bubbles de Catt", "#85C1E2"},
    {"coffee", "Julian Purresso", "#F8B88B"},
    {"detective", "Inspector Lahisker", "#F9E79F"},
    {"dj", "J-Roc Meowski", "#BB8FCE"},
    {"hacker", "Cyrus Rootpaw", "#4ECDC4"},
    {"music", "Conky Catsworth", "#F1948A"},
    {"ninja", "Shadow Rickitty", "#45B7D1"},
    {"pirate", "Captain Shittpaw", "#FF6B6B"},
    {"rocket", "Ricky Lawnchpurr", "#FFA07A"},
    {"sleeping", "Randy Catnaps", "#D7BDE2"},
    {"wizard", "The Liquor Whiskers", "#98D8C8"},
    {"zen", "Ray Pawston", "#ABEBC6"},
}};

// Flushes standard output after each line, so that a line shows at once even when the output is
// buffered. The line must bring its own newline.
void seedPrint(const SeedPrint& print, std::string_view line) {
  if (print) {
    print(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The match is exact, case included. The result points into kSeedCatThemes itself, which
// SeedAvatarThemes relies on to work out an index; null means the name is not in the table.
const SeedCatTheme* findSeedCatTheme(std::string_view name) {
  for (const SeedCatTheme& t : kSeedCatThemes) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// The size must be at least 1, since size - 1 would wrap round for 0. With 12 the result runs from
// 0 to 11.
std::size_t pickSeedIndex(std::size_t size) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, size - 1)(rng);
}

base::Status seedCatTheme(SiteProjectRepository& repo, std::string_view name,
                          const SeedPrint& print) {
  const SeedCatTheme* def = findSeedCatTheme(name);
  if (def == nullptr) return base::Errorf("unknown cat theme: {}", name);

  AvatarTheme theme;
  theme.Name = std::string(def->name);
  theme.Description = std::string(def->description);
  theme.IsBuiltin = true;
  // This must come before the loop below, which copies theme.ID into each avatar.
  RZ_TRY_WRAP(repo.CreateAvatarTheme(theme), fmt::format("failed to create {} theme", def->name));

  std::vector<std::int64_t> created;
  for (const SeedCatAvatar& spec : kSeedCatAvatars) {
    Avatar avatar;
    avatar.ThemeID = theme.ID;
    avatar.Name = std::string(spec.name);
    avatar.Type = std::string(kAvatarTypePreset);
    // For example, the prefix "cat-zarvo" and the key "dj" give "/avatars/cats/cat-zarvo-dj.jpg".
    avatar.ImagePath = fmt::format("/avatars/cats/{}-{}.jpg", def->file_prefix, spec.key);
    avatar.Color = std::string(spec.color);
    if (auto st = repo.CreateAvatar(avatar); !st) {
      seedPrint(print, fmt::format("Warning: failed to seed avatar {}: {}\n", spec.name,
                                   st.error().message()));
      continue;
    }
    // Only avatars that were really stored get here, so the representative is never one that
    // failed.
    created.push_back(avatar.ID);
  }
  // Leaves the theme without a representative when no avatar was stored, and keeps pickSeedIndex
  // from being called with 0.
  if (created.empty()) return base::OkStatus();

  // A second write is needed because the avatar IDs exist only after the theme has been created.
  theme.RepresentativeAvatarID = created[pickSeedIndex(created.size())];
  if (auto st = repo.UpdateAvatarTheme(theme); !st) {
    seedPrint(print, fmt::format("Warning: failed to set representative avatar for {} theme: {}\n",
                                 def->name, st.error().message()));
  }
  return base::OkStatus();
}

}  // namespace

base::Status SeedAvatarThemes(Database& db, const SeedPrint& print) {
  SiteProjectRepository repo(db);
  const std::vector<AvatarTheme> stored =
      RZ_TRY_WRAP(repo.GetAvatarThemes(), "failed to check existing themes");

  // One flag for each table entry, in table order, all false at first.
  std::array<bool, kSeedCatThemes.size()> present{};
  for (const AvatarTheme& theme : stored) {
    if (const SeedCatTheme* def = findSeedCatTheme(theme.Name)) {
      // The distance from the start of the table is the index: "Line Cats" sets present[2]. The
      // name is tested before IsBuiltin, so a theme with a table name is kept whoever made it.
      present[static_cast<std::size_t>(def - kSeedCatThemes.data())] = true;
      continue;
    }
    if (!theme.IsBuiltin) continue;  // themes the user made stay
    seedPrint(print, fmt::format("Removing legacy avatar theme: {}\n", theme.Name));
    if (auto st = repo.DeleteAvatarTheme(theme.ID); !st) {
      seedPrint(print, fmt::format("Warning: failed to remove legacy theme {}: {}\n", theme.Name,
                                   st.error().message()));
    }
  }

  // Runs after the removals and in table order. The first theme that cannot be created ends the
  // loop, and a later run tries the missing ones again because the flags are rebuilt from the
  // stored names.
  for (std::size_t i = 0; i < kSeedCatThemes.size(); ++i) {
    if (!present[i]) RZ_TRY(seedCatTheme(repo, kSeedCatThemes[i].name, print));
  }
  return base::OkStatus();
}

base::Status SeedDefaultProject(Database& db, const SeedPrint& print) {
  ProjectRepository repo(db);
  const std::vector<Project> projects =
      RZ_TRY_WRAP(repo.GetAllProjects(), "failed to check existing projects");
  // One project of any name or path is enough to skip the seeding.
  if (!projects.empty()) return base::OkStatus();

  Project project;
  project.ID = base::NewUUID();
  project.Name = "app";
  project.Path = "/app";
  project.Color = "#8b5cf6";
  project.IsActive = true;
  RZ_TRY_WRAP(repo.CreateProject(project), "failed to seed default project");
  seedPrint(print, fmt::format("Seeded default project: {} ({})\n", project.Name, project.Path));
  return base::OkStatus();
}

}  // namespace rezaza::database
