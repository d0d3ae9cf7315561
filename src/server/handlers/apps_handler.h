// Published apps of a hosted sandbox: the registry of app names (one DNS label each) and the
// local ports their web apps listen on, stored in table sandbox_apps, offered through the
// apps routes ("/api/apps" for the UI, "/internal/apps" for the agents' tool server), and the
// host-based proxy that forwards every request for "<name>.<subdomain>.<apps domain>" to the
// registered app on 127.0.0.1. Without a sandbox subdomain the routes do not exist and the
// proxy lets everything pass.
//
//   auto apps = NewAppsHandler({.subdomain = env("REZAZA_SUBDOMAIN"), .own_ports = ...});
//   apps->SetDatabase(db);
//   routes::RegisterAppsPreAuth(app, *apps);
//   app.Use(apps->AppProxyMiddleware()).BodyLimit(kAppBodyLimit).ClaimBody(apps->BodyClaim());
//
// Threads: every member is safe from any number of requests at once. `mu_` is taken for
// writing by registration, removal and loading and for reading by listing and the proxy's
// look-up; registration and removal release it before their storage calls, and the proxy
// before it forwards.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/rw_mutex.h"
#include "platform/http/ctx.h"
#include "platform/http/request.h"

namespace rezaza::database {
class Database;
}
namespace rezaza::platform::httpclient {
class Client;
}

namespace rezaza::server::handlers {

// One DNS label of 1 to 63 characters: lower-case letters, digits and hyphens, neither first
// nor last a hyphen.
inline constexpr std::string_view kAppNamePattern = "^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$";
inline constexpr int kMinAppPort = 1024;
inline constexpr int kMaxAppPort = 65535;
// The most of a request body forwarded to an app (larger: 413).
inline constexpr std::size_t kAppBodyLimit = 10 << 20;
// Kept-alive connections to the apps held between requests.
inline constexpr std::size_t kAppConnections = 64;
// An app's answer that sends nothing for this long is cut off; a relayed WebSocket that
// carries nothing either way for this long is closed.
inline constexpr std::chrono::minutes kAppIdleTimeout{5};
// Connecting to an app, and the head of its answer to a WebSocket upgrade.
inline constexpr std::chrono::seconds kAppConnectTimeout{10};
inline constexpr std::chrono::seconds kAppUpgradeTimeout{30};
// Relayed WebSockets at once (each holds a request thread); beyond: 503.
inline constexpr std::size_t kMaxAppSockets = 64;
// The largest head of an app's answer to a WebSocket upgrade (larger: 502).
inline constexpr std::size_t kMaxAppUpgradeHead = 16 << 10;

struct SandboxApp {
  std::string name;  // JSON "name"
  int port = 0;      // JSON "port"
};

// The routed operations of the published apps (routes::AppsHandler); the route table tests
// stand in for them.
class AppsRoutes {
 public:
  virtual ~AppsRoutes() = default;
  virtual base::Status HandleListApps(platform::http::Ctx& c) = 0;
  virtual base::Status HandleRegisterApp(platform::http::Ctx& c) = 0;
  virtual base::Status HandleDeleteApp(platform::http::Ctx& c) = 0;
};

struct AppsOptions {
  // REZAZA_SUBDOMAIN as read once at set-up; empty: not in a sandbox (nothing is proxied).
  std::string subdomain;
  // The domain of the sandboxes' host names; empty: buildinfo::kAppsDomain.
  std::string apps_domain;
  // Cookies of the program's own (the sign-in cookie), never sent to an app.
  std::vector<std::string> private_cookies;
  // The ports the program listens on at the moment; an app cannot be published on one.
  std::function<std::vector<int>()> own_ports;
  // The connections to the apps; none: a client of the handler's own.
  std::shared_ptr<platform::httpclient::Client> client;
};

class AppsHandler final : public AppsRoutes {
 public:
  explicit AppsHandler(AppsOptions options);
  ~AppsHandler() override;
  AppsHandler(const AppsHandler&) = delete;
  AppsHandler& operator=(const AppsHandler&) = delete;

  // Keeps the handle (it must outlive the handler) and loads the stored apps; a load failure
  // is only logged ("Failed to load sandbox apps from database: %v").
  void SetDatabase(database::Database* db);

  // Body {"name", "port"}: 200 {"app": {"name", "port"}, "url"}, replacing an earlier
  // registration of the name (the port is not probed). 400 {"error"}: "invalid request body"
  // (not an object, a name that is not a string, a port that is not an integer), "invalid app
  // name: must be lowercase alphanumeric with optional hyphens", "port must be between 1024
  // and 65535", "port <n> belongs to Rezaza itself". A failed store is only logged.
  base::Status HandleRegisterApp(platform::http::Ctx& c) override;
  // 200 {"apps": [{"name", "port"}...] (unsorted, possibly empty), "subdomain"}.
  base::Status HandleListApps(platform::http::Ctx& c) override;
  // Path parameter "name": 200 {"message": "app removed"}, or 404 {"error": "app not found"}.
  base::Status HandleDeleteApp(platform::http::Ctx& c) override;

  // The proxy (mounted after the "/internal/apps" routes, before authentication): a request
  // whose one Host header, lower-cased, is exactly one registered name, ".", the subdomain,
  // "." and the apps domain goes to http://127.0.0.1:<port> with its path and query and ends
  // there; every other request (a Host with a port, two labels, an unregistered name) passes
  // on. The answer loses the Content-Security-Policy headers set before it; the app's answer
  // is streamed (502 "Bad Gateway" when the app is down). The forwarded request carries
  // X-Forwarded-For, X-Forwarded-Host, X-Forwarded-Proto and Forwarded, and neither
  // hop-by-hop headers nor the private cookies; an app's Set-Cookie with a Domain attribute
  // is dropped. A WebSocket upgrade is relayed as a byte stream to the same port.
  platform::http::Handler AppProxyMiddleware();
  // The proxy's body claim: true for a request head the proxy takes.
  std::function<bool(const platform::http::Request& head)> BodyClaim() const;

  // The port registered for the app a request head names, if any.
  std::optional<int> AppPortFor(const platform::http::Request& head) const;
  const std::string& subdomain() const { return options_.subdomain; }

 private:
  base::Status loadAppsFromDB();
  void persistApp(const SandboxApp& app);
  void removeAppFromDB(const std::string& name);
  bool ownPort(int port) const;
  std::string appURL(std::string_view name) const;
  base::Status forward(platform::http::Ctx& c, int port);
  base::Status relaySocket(platform::http::Ctx& c, int port);

  AppsOptions options_;
  std::string suffix_;  // "." + subdomain + "." + apps domain
  database::Database* db_ = nullptr;
  std::atomic<std::size_t> sockets_{0};

  mutable base::RWMutex mu_;  // Guards apps_.
  std::map<std::string, SandboxApp, std::less<>> apps_;
};

std::unique_ptr<AppsHandler> NewAppsHandler(AppsOptions options);

// The Host allow-list entries of a sandbox: "<subdomain>.<domain>" and one label below it
// ("*.<subdomain>.<domain>"); none without a subdomain. An empty domain is
// buildinfo::kAppsDomain.
std::vector<std::string> AppsAllowedHosts(std::string_view subdomain, std::string_view apps_domain);

// The forwarding-header and cookie rules of the proxy, shared by its HTTP and WebSocket ways.
namespace apps_proxy {
// The Cookie header value without the named cookies; "" when none is left.
std::string WithoutCookies(std::string_view cookie_header, const std::vector<std::string>& names);
// True for a Set-Cookie value that carries a Domain attribute.
bool SetsCookieDomain(std::string_view set_cookie);
// The Forwarded element of one hop: for=<peer>;host="<host>";proto=<proto>.
std::string ForwardedElement(std::string_view peer_ip, std::string_view host, std::string_view proto);
}  // namespace apps_proxy

}  // namespace rezaza::server::handlers
