// Reading the output of `claude auth login`: the sign-in address, whether it asks for a
// code, and the line that says how it ended. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace rezaza::agentruntime {

struct ClaudeLoginOutput {
  std::string auth_url;       // the first https:// address, trailing ".", "," and ")" removed
  bool accepts_code = false;  // a "paste code", "paste the code" or "enter code" prompt was seen
};
ClaudeLoginOutput ParseClaudeLoginOutput(std::string_view text);

// `text` without terminal control sequences: an OSC 8 hyperlink becomes " <target> ",
// other OSC sequences and CSI sequences are removed.
std::string StripTerminal(std::string_view text);

// The last line of `text` that is not empty once stripped of control sequences, its
// addresses written "<url>" and a "paste code ... >" prompt cut to what follows its last
// ">"; cut to 200 bytes (with "…"). Empty when there is none.
std::string LastLine(std::string_view text);

}  // namespace rezaza::agentruntime
