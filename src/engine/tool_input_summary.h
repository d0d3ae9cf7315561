// One line that says what a tool call works on (its command, file, pattern, ...), for the
// subagent output lines and the session digests' transcript.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"

namespace rezaza::server::agents::internal {

// The first non-blank text of "command", "cmd", "file_path", "notebook_path", "path",
// "pattern", "query", "url", "description", "prompt"; else the first path of a non-empty
// "changes" list ("p (+N more)" for more than one); else "". White space runs become one
// blank; more than 160 characters are cut to 160 and "…".
std::string toolInputSummary(const base::json::Value& input);

}  // namespace rezaza::server::agents::internal

namespace rezaza::server::agents::internal {

// Every run of white space as one blank, without leading or trailing white space.
std::string collapseSpace(std::string_view text);
// The first `n` characters (code points) of `text`; all of it when it is not longer.
std::string_view firstChars(std::string_view text, std::size_t n);
// `text` when it has at most `n` characters, else its first `n` and "…".
std::string cutChars(std::string_view text, std::size_t n);

}  // namespace rezaza::server::agents::internal
