// The web-view diagnostics' page script (REZAZA_DESKTOP_DIAG=1): it reports to the shell's
// message handler "external" as "rezaza-diag:<kind> <json>" the kinds "csp", "console.error",
// "error", "ws.new", "ws.open", "ws.close" and "page" ("diag installed at <address>" with the
// bridge token shown as "t=***", then "<path> | <title> | nuxt=<bool> | shell=<word>" on each
// change, checked every second).
#pragma once

#include <string>
#include <string_view>

namespace rezaza::desktop {

// The diagnostic script, followed by a line feed and the contents of the file that
// REZAZA_DESKTOP_DIAG_SCRIPT names when it can be read (an unreadable file is left out).
std::string DiagnosticScript();

// `text` with every "t=" followed by hex digits written as "t=***".
std::string MaskToken(std::string_view text);

}  // namespace rezaza::desktop
