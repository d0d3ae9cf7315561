/*
 * Adds two handlers over one file source, either the embedded tree or the one passed in. Files are
 * registered before the shell fallback, so a file that exists can answer first.
 */
#include "server/routes/static_ui.h"

#include <string>

#include <fmt/core.h>

#include "server/securityheaders/csp.h"

namespace rezaza::server::routes {

namespace http = platform::http;

void ServeStaticFiles(http::Router& app, std::optional<http::FileSource> source) {
  http::FileSource files = source ? std::move(*source) : http::EmbeddedAssets();
  http::StaticOptions statics;
  statics.root = std::string(kWebUiRoot);
  statics.index = "index.html";
  statics.not_found = "404.html";
  statics.not_found_status = 200;
  // Skips only what lies below "/api/"; the fallback's prefix is wider and covers a bare "/api"
  // too.
  statics.skip = [](std::string_view path) { return path.starts_with("/api/") || path.starts_with("/ws"); };
  statics.cache_control = [](std::string_view path) -> std::string {
    // For "/_nuxt/app.js" this gives "public, max-age=86400"; other paths get an empty value.
    if (path.starts_with("/_nuxt/")) return fmt::format("public, max-age={}", kNuxtCacheMaxAge.count());
    return {};
  };
  // Copied, because the fallback below takes the same source by move.
  statics.source = files;
  app.Use(http::StaticFiles(std::move(statics)));

  http::SpaOptions spa;
  spa.root = std::string(kWebUiRoot);
  spa.index = "index.html";
  spa.skip = [](std::string_view path) { return path.starts_with("/api") || path.starts_with("/ws"); };
  spa.source = std::move(files);
  app.Use(http::SpaFallback(std::move(spa)));
}

}  // namespace rezaza::server::routes
