// The bridge between the desktop window and the in-process server. The window's pages come
// from the server's loopback origin, not from the shell, yet need the shell's runtime. The
// bridge takes the shell's asset-and-runtime handler (BridgeTransport), serves it under the
// shell runtime path of the server to a caller holding the bridge cookie from the bridge's own
// origin, and hands the window that cookie through a bootstrap address carrying a secret token
// made anew for every run.
//
//   GET /__desktop/bootstrap?t=<token>&next=<path>: 403 "forbidden" unless the token is
//     right; else the bridge cookie and the desktop marker cookie and a 302 to SafeNext(next).
//   any method, <runtime path>/...: 403 "forbidden" without the bridge cookie or with an
//     Origin other than the bridge's; 503 "desktop runtime not ready" before the shell handed
//     its handler over; else the shell's handler, with the request's Cookie header removed.
//
// Threads: everything is safe from any thread. The token and origin never change.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "desktop/shell/shell.h"

namespace rezaza::platform::http {
class Router;
}

namespace rezaza::desktop {

inline constexpr std::string_view kBootstrapPath = "/__desktop/bootstrap";
inline constexpr std::string_view kBridgeCookie = "rezaza_desktop_bridge";
inline constexpr std::string_view kDesktopMarkerCookie = "rezaza_desktop";
inline constexpr int kDesktopMarkerMaxAgeSeconds = 365 * 24 * 3600;

// The page path the window may be sent to: "/" for an empty path, one not starting with "/",
// one starting with "//", one holding a backslash, CR or LF, and one that is or lies below
// (after "/" or "?") "/api", the shell runtime path, "/__desktop", "/ws", "/agent/ws" or
// "/internal"; every other path unchanged.
std::string SafeNext(std::string_view path);

// The transport handed to the shell: it keeps the shell's handler for the bridge.
class BridgeTransport : public shell::Transport {
 public:
  // Keeps `handler`, replacing an earlier one; never fails.
  base::Status ServeAssets(shell::AssetHandler handler) override;
  // The handler, or null before the shell handed one over.
  std::shared_ptr<const shell::AssetHandler> Assets() const { return assets_.load(); }

 private:
  std::atomic<std::shared_ptr<const shell::AssetHandler>> assets_;
};

class Bridge {
 public:
  // The token's failure: the secure random source's error, unchanged.
  static base::Result<std::unique_ptr<Bridge>> New(int port, const BridgeTransport* transport);

  // "http://127.0.0.1:<port>".
  const std::string& origin() const { return origin_; }
  // origin + "/__desktop/bootstrap?t=<token>&next=" + SafeNext(path), query-escaped.
  std::string BootstrapURL(std::string_view path) const;
  // Registers both routes (the server's desktop Routes hook).
  void Routes(platform::http::Router& router) const;
  // True only for the token itself, compared in constant time; false for "".
  bool TokenOK(std::string_view value) const;
  const std::string& TokenForTesting() const { return token_; }

 private:
  Bridge(std::string token, int port, const BridgeTransport* transport);

  const std::string token_;
  const std::string origin_;
  const BridgeTransport* const transport_;
};

}  // namespace rezaza::desktop
