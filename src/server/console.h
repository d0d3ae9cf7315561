// Status lines for a person at the console: one line on standard output with a styled
// label in front (coloured when standard output is a terminal). Set-up and the command
// line print these; the log files never see them. Safe from any thread.
#pragma once

#include <string_view>

namespace rezaza::server {

enum class ConsoleLabel { kInfo, kSuccess, kWarning };

// Prints `text` behind the label; a line feed is added unless `text` ends with one.
void ConsolePrint(ConsoleLabel label, std::string_view text);

}  // namespace rezaza::server
