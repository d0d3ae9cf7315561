// The program's command tree: `gpu` and its children, `cert` and `mcp-server` under the
// root `rezaza`, with the global flags --verbose/-v, --directory/-d and --yes/-y.
#pragma once

#include <memory>

#include "cli/command.h"

namespace rezaza::cli {

std::unique_ptr<Command> NewRootCommand();

// The `cert` command (its own file).
std::unique_ptr<Command> NewCertCommand();

}  // namespace rezaza::cli
