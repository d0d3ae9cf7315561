// The desktop application's loopback listener.
#pragma once

#include "base/result.h"
#include "platform/http/listener.h"

namespace rezaza::desktop {

inline constexpr int kDefaultDesktopPort = 3335;

// Listens on 127.0.0.1 at REZAZA_DESKTOP_PORT (kDefaultDesktopPort when unset or empty). A
// port that cannot be listened on is logged ("port %d unavailable (%v), using a random port")
// and a free one is taken instead. Errors: "invalid REZAZA_DESKTOP_PORT %q" for a value that
// is not a whole number from 1 to 65535; the listen error when no port at all is free.
base::Result<platform::http::Listener> ListenLoopback();

}  // namespace rezaza::desktop
