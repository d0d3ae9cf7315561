// The shell's runtime on the page's own origin: the script "runtime.js" and the calls of the
// bound services, below the shell runtime path; everything else goes to the application's
// asset handler.
//
// A call is POST "<runtime path>/call" with a JSON object {"service": ..., "method": ...,
// "args": [...]}, at most kMaxRuntimeCallBytes. Answers: 200 with the method's JSON result
// ("null" for none), or plain text: 400 "invalid runtime call: ..." for a body that is not
// such an object, 404 "unknown method S.M", 413 "runtime call too large", 405 for another
// method than POST, 415 for a body not sent as "application/json", and 500 with the method's
// error text.
//
// Application events reach the page as `CustomEvent`s dispatched on `window` with the event's
// data as `detail`; the script's `on(name, fn)` listens for them.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "desktop/shell/shell.h"

namespace rezaza::desktop::shell {

inline constexpr std::size_t kMaxRuntimeCallBytes = 1 << 20;  // 1 MiB

// The text of "runtime.js": an ES module exporting `call(service, method, ...args)` (a
// promise of the result; the error text as the rejection's message) and `on(name, fn)`
// (returns the function that stops listening); it also sets `window.rezazaShell`.
std::string_view RuntimeScript();

// The handler the shell serves on its own origin and hands to its transport. Safe from any
// thread; calls may run concurrently.
AssetHandler NewRuntimeHandler(std::vector<BoundService> services, AssetHandler assets);

// The script that dispatches application event `name` with `json_data` in a page.
std::string EventScript(std::string_view name, std::string_view json_data);

}  // namespace rezaza::desktop::shell
