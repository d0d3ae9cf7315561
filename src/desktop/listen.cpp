#include "desktop/listen.h"

#include <fmt/core.h>

#include <cstdlib>
#include <string_view>

#include "base/go_format.h"
#include "base/try.h"
#include "desktop/desktop_log.h"

namespace rezaza::desktop {

namespace {

base::Result<int> desktopPort() {
  const char* value = std::getenv("REZAZA_DESKTOP_PORT");
  if (value == nullptr || *value == '\0') return kDefaultDesktopPort;
  std::string_view text(value);
  int port = 0;
  bool digits = text.size() <= 5;
  for (char c : text) {
    if (c < '0' || c > '9') digits = false;
    if (digits) port = port * 10 + (c - '0');
  }
  if (!digits || port < 1 || port > 65535) {
    return base::Errorf("invalid REZAZA_DESKTOP_PORT {}", base::Quote(text));
  }
  return port;
}

}  // namespace

base::Result<platform::http::Listener> ListenLoopback() {
  const int port = RZ_TRY(desktopPort());
  auto listener = platform::http::Listener::Bind(fmt::format("127.0.0.1:{}", port));
  if (listener) return listener;
  Logf("port {} unavailable ({}), using a random port", port, listener.error().message());
  return platform::http::Listener::Bind("127.0.0.1:0");
}

}  // namespace rezaza::desktop
