/*
 * Keeps the registry of published apps: an in-memory map from name to local port, mirrored in a
 * database table. Registration and deletion check the request, change the map under `mu_`, release
 * that lock and only then write the database, so the map is what requests are answered from and a
 * failed write is just logged. SetDatabase fills the map from the table at set-up. AppPortFor
 * turns a request's Host into a registered port by cutting off `suffix_`, which the constructor
 * derives once from the options; an empty suffix switches the look-up off.
 */
#include "server/handlers/apps_handler.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/go_format.h"
#include "buildinfo/version.h"
#include "database/database.h"
#include "database/sql/scan_rows.h"
#include "logging/logger.h"
#include "platform/httpclient/client.h"

namespace rezaza::server::handlers {

namespace http = platform::http;

namespace {

using AppsJson = nlohmann::json;

bool validAppName(std::string_view name) {
  // Static, so the expression is compiled on the first call and shared by later ones. The match
  // covers the whole name: "my-app" passes, while "My-app", "-app" and the empty name do not.
  static const RE2 pattern{std::string(kAppNamePattern)};
  return RE2::FullMatch(name, pattern);
}

// The name and port of a registration body, as a JSON decoder into {string, int} reads
// them: a missing or null member leaves its zero value; a member of another type, a port
// with a fraction or beyond the integer range, or a body that is no object fails.
std::optional<SandboxApp> decodeApp(std::string_view body) {
  AppsJson doc = AppsJson::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) return std::nullopt;
  SandboxApp app;
  // A body of `null` decodes to the zero app; HandleRegisterApp then refuses it for its empty
  // name, not as an invalid body.
  if (doc.is_null()) return app;
  if (auto it = doc.find("name"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    app.name = it->get<std::string>();
  }
  if (auto it = doc.find("port"); it != doc.end() && !it->is_null()) {
    if (it->is_number_unsigned()) {
      // Checked before the read as a signed 64-bit value, where a larger number would wrap. So
      // 9223372036854775808 is an invalid body, whereas 70000 becomes -1 below and gets the port
      // range message.
      if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
    } else if (!it->is_number_integer()) {
      return std::nullopt;
    }
    const std::int64_t port = it->get<std::int64_t>();
    // Outside int's range it can only be refused by the range check; keep it there.
    app.port = port < kMinAppPort || port > kMaxAppPort ? -1 : static_cast<int>(port);
  }
  return app;
}

AppsJson appJSON(const SandboxApp& app) { return AppsJson{{"name", app.name}, {"port", app.port}}; }

base::Status refuse(http::Ctx& c, int status, std::string_view message) {
  return c.Status(status).JSON(AppsJson{{"error", message}});
}

}  // namespace

AppsHandler::AppsHandler(AppsOptions options) : options_(std::move(options)) {
  if (options_.apps_domain.empty()) options_.apps_domain = std::string(buildinfo::kAppsDomain);
  if (!options_.client) {
    options_.client = std::make_shared<platform::httpclient::Client>(
        platform::httpclient::ClientOptions{.connect_timeout = kAppConnectTimeout, .idle_connections = kAppConnections});
  }
  // With subdomain "demo" and domain "apps.test" this is ".demo.apps.test". The leading dot lets
  // appURL append it straight to a name and makes AppPortFor match on a label boundary.
  if (!options_.subdomain.empty()) suffix_ = "." + options_.subdomain + "." + options_.apps_domain;
}

AppsHandler::~AppsHandler() = default;

std::unique_ptr<AppsHandler> NewAppsHandler(AppsOptions options) {
  return std::make_unique<AppsHandler>(std::move(options));
}

// Stores `db_` without taking `mu_`, so it belongs to set-up, before requests are served. Apps
// already in the map stay unless a stored row has the same name.
void AppsHandler::SetDatabase(database::Database* db) {
  db_ = db;
  if (auto st = loadAppsFromDB(); !st.ok()) {
    logging::Error("Failed to load sandbox apps from database: {}", st.error().message());
  }
}

base::Status AppsHandler::loadAppsFromDB() {
  if (db_ == nullptr) return base::OkStatus();
  auto db_lock = db_->ReadLock();
  auto rows = db_->GetDB().Query("SELECT name, port FROM sandbox_apps");
  if (!rows.ok()) return base::Wrap(std::move(rows).error(), "query sandbox_apps");
  std::size_t loaded = 0;
  {
    // Here `mu_` is taken while the database lock is held. The request paths must therefore keep
    // releasing `mu_` before they take the database lock; the opposite nesting could deadlock.
    std::unique_lock lock(mu_);
    for (const auto& row : *rows) {
      SandboxApp app;
      if (auto st = row.Scan(app.name, app.port); !st.ok()) {
        logging::Warning("Failed to scan sandbox app row: {}", st.error().message());
        // One unreadable row costs only that app; the rest still load.
        continue;
      }
      apps_[app.name] = std::move(app);
      ++loaded;
    }
  }
  if (loaded > 0) logging::Info("Loaded {} sandbox app(s) from database", loaded);
  return rows->Err();
}

// On failure the app stays registered in memory and keeps being proxied, but a restart will not
// bring it back.
void AppsHandler::persistApp(const SandboxApp& app) {
  if (db_ == nullptr) return;
  auto db_lock = db_->WriteLock();
  auto st = db_->GetDB().Exec("INSERT OR REPLACE INTO sandbox_apps (name, port) VALUES (?, ?)", app.name,
                              static_cast<std::int64_t>(app.port));
  if (!st.ok()) logging::Error("Failed to persist sandbox app {}: {}", base::Quote(app.name), st.error().message());
}

void AppsHandler::removeAppFromDB(const std::string& name) {
  if (db_ == nullptr) return;
  auto db_lock = db_->WriteLock();
  auto st = db_->GetDB().Exec("DELETE FROM sandbox_apps WHERE name = ?", name);
  if (!st.ok()) {
    logging::Error("Failed to remove sandbox app {} from database: {}", base::Quote(name), st.error().message());
  }
}

bool AppsHandler::ownPort(int port) const {
  // Without the callback no port counts as the program's own. With it, the list is fetched anew
  // for each check.
  if (!options_.own_ports) return false;
  const std::vector<int> own = options_.own_ports();
  return std::find(own.begin(), own.end(), port) != own.end();
}

std::string AppsHandler::appURL(std::string_view name) const {
  if (options_.subdomain.empty()) return {};
  return fmt::format("https://{}{}", name, suffix_);
}

base::Status AppsHandler::HandleRegisterApp(http::Ctx& c) {
  std::optional<SandboxApp> app = decodeApp(c.Body());
  if (!app) return refuse(c, 400, "invalid request body");
  // All checks come before the map is touched, so a refused request leaves an earlier registration
  // of the name intact.
  if (!validAppName(app->name)) {
    return refuse(c, 400, "invalid app name: must be lowercase alphanumeric with optional hyphens");
  }
  if (app->port < kMinAppPort || app->port > kMaxAppPort) return refuse(c, 400, "port must be between 1024 and 65535");
  // A port of the program's own would publish it without sign-in and loop the proxy into it.
  if (ownPort(app->port)) return refuse(c, 400, fmt::format("port {} belongs to Rezaza itself", app->port));
  {
    std::unique_lock lock(mu_);
    apps_[app->name] = *app;
  }
  persistApp(*app);
  return c.JSON(AppsJson{{"app", appJSON(*app)}, {"url", appURL(app->name)}});
}

base::Status AppsHandler::HandleListApps(http::Ctx& c) {
  AppsJson list = AppsJson::array();
  {
    std::shared_lock lock(mu_);
    for (const auto& [name, app] : apps_) list.push_back(appJSON(app));
  }
  return c.JSON(AppsJson{{"apps", std::move(list)}, {"subdomain", options_.subdomain}});
}

base::Status AppsHandler::HandleDeleteApp(http::Ctx& c) {
  const std::string name(c.Param("name"));
  {
    std::unique_lock lock(mu_);
    auto it = apps_.find(name);
    if (it == apps_.end()) {
      // Released early so that the registry is not locked while the answer is written. An unknown
      // name never reaches the database.
      lock.unlock();
      return refuse(c, 404, "app not found");
    }
    apps_.erase(it);
  }
  removeAppFromDB(name);
  return c.JSON(AppsJson{{"message", "app removed"}});
}

std::optional<int> AppsHandler::AppPortFor(const http::Request& head) const {
  if (suffix_.empty()) return std::nullopt;
  const std::vector<std::string_view> hosts = head.headers.Values("Host");
  if (hosts.size() != 1) return std::nullopt;
  // The Host as sent, never a forwarded one: the registry names hosts of this server.
  std::string host(hosts.front());
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char ch) { return static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch); });
  // The strict size check demands at least one character before the suffix. With suffix
  // ".demo.apps.test", "Blog.demo.apps.test" gives "blog"; "a.blog.demo.apps.test" gives "a.blog"
  // and is turned away by the dot check below.
  if (host.size() <= suffix_.size() || !host.ends_with(suffix_)) return std::nullopt;
  const std::string_view name = std::string_view(host).substr(0, host.size() - suffix_.size());
  if (name.find('.') != std::string_view::npos) return std::nullopt;
  std::shared_lock lock(mu_);
  // The map's transparent comparator lets the view be looked up without building a string; `name`
  // points into `host`, which must stay unchanged until here.
  auto it = apps_.find(name);
  if (it == apps_.end()) return std::nullopt;
  return it->second.port;
}

std::function<bool(const http::Request& head)> AppsHandler::BodyClaim() const {
  // Captures the bare `this`, so the handler must outlive the returned function.
  return [this](const http::Request& head) { return AppPortFor(head).has_value(); };
}

std::vector<std::string> AppsAllowedHosts(std::string_view subdomain, std::string_view apps_domain) {
  if (subdomain.empty()) return {};
  // Falls back to the same default domain as the constructor, so that the allow-list and `suffix_`
  // describe the same hosts.
  const std::string sandbox =
      fmt::format("{}.{}", subdomain, apps_domain.empty() ? buildinfo::kAppsDomain : apps_domain);
  return {sandbox, "*." + sandbox};
}

}  // namespace rezaza::server::handlers
