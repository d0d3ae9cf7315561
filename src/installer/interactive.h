// The console dialogue of the `install-claude` command: what is found, a question before
// installing, and the result with instructions for installing by hand.
#pragma once

#include <iosfwd>

#include "base/result.h"
#include "installer/claude_installer.h"

namespace rezaza::installer {

// Reads the answer from `in` and writes everything to `out`. Success when the CLI was
// found or installed; "installation cancelled by user" unless the answer is "y" or "Y";
// otherwise the failed install's error.
base::Status InstallInteractive(std::istream& in, std::ostream& out,
                                const InstallerSettings& settings = DefaultInstallerSettings());
// The same on standard input and output.
base::Status InstallInteractive();

}  // namespace rezaza::installer
