// The start-up seeding of the database: the built-in avatar themes and the default project.
// Server set-up runs both, in this order, right after the database is opened and the
// aggregate built, before any request is served; it stops with "failed to seed avatar
// themes: %w" or "failed to seed default project: %w" when one returns an error. Both are
// idempotent: a second start changes and prints nothing unless the user removed every
// project or a built-in theme.
//
// Threads: run once on the set-up task; not meant to run concurrently with itself.
#pragma once

#include <functional>
#include <string_view>

#include "base/result.h"

namespace rezaza::database {

class Database;

// Where the seeders write their lines ("\n" included); empty: standard output.
using SeedPrint = std::function<void(std::string_view)>;

// Makes sure the built-in themes "Neon Cats", "Zarvo Cats" and "Line Cats" exist: removes
// every other theme marked built-in ("Removing legacy avatar theme: <name>"; a failed removal
// prints a warning and is passed over), keeps the themes users made, and creates each
// missing built-in theme with its twelve preset avatars and a representative picked at
// random among them. A failed avatar or representative prints a warning only. Errors:
// "failed to check existing themes: %w", "failed to create <name> theme: %w".
base::Status SeedAvatarThemes(Database& db, const SeedPrint& print = {});

// Creates the project "app" at "/app" (colour "#8b5cf6", active, a new UUID) when no
// project exists at all, and prints "Seeded default project: app (/app)". Errors:
// "failed to check existing projects: %w", "failed to seed default project: %w".
base::Status SeedDefaultProject(Database& db, const SeedPrint& print = {});

}  // namespace rezaza::database
