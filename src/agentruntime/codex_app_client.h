// The CodexApp seam over the program's own JSON-RPC client of `codex app-server`.
#pragma once

#include "agentruntime/codex_app.h"

namespace rezaza::agentruntime {

// Launches `codex app-server` with codexapp::Client and adapts it to CodexApp.
CodexAppLauncher CodexAppClientLauncher();

}  // namespace rezaza::agentruntime
