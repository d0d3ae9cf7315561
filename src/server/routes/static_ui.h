// The web UI, served after every route: static files from the UI tree compiled into the
// program, and the single-page fallback that answers a UI route ("/settings/profile") with
// the application shell. Paths under "/api/" and "/ws" are never answered here.
#pragma once

#include <chrono>
#include <optional>

#include "platform/http/router.h"
#include "platform/http/static_files.h"

namespace rezaza::server::routes {

// Public caching of the UI's hashed build files under "/_nuxt/".
inline constexpr std::chrono::seconds kNuxtCacheMaxAge{86400};

// Adds the two handlers to `app`. `source` replaces the embedded UI tree (tests).
void ServeStaticFiles(platform::http::Router& app, std::optional<platform::http::FileSource> source = std::nullopt);

}  // namespace rezaza::server::routes
