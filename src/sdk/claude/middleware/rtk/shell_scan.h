// The small shell reader behind the command-rewriting hook: it tells quoted characters from
// plain ones, cuts a command line at its unquoted separators and a segment into words. It
// does not evaluate anything; it only finds where a command word stands.
// Pure functions on text; safe from any thread. Depends on the standard library only, so
// the fuzz target can build it with any compiler.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rezaza::sdk::claude::middleware::rtk {

// The quoting state of a left-to-right pass over shell text. A character is quoted when,
// before it is stepped over, any quote is open, an escape is pending or a parenthesis is.
class ShellScan {
 public:
  bool Quoted() const { return single_ || double_ || backtick_ || escape_ || depth_ > 0; }
  void Step(char c);

 private:
  bool single_ = false;
  bool double_ = false;
  bool backtick_ = false;
  bool escape_ = false;
  int depth_ = 0;  // open parentheses; never below 0
};

// A command line cut at its unquoted "&&", "||", ";" and "|": segments.size() is always
// separators.size() + 1. Segments keep their blanks; separators have none.
struct Segments {
  std::vector<std::string> segments;
  std::vector<std::string> separators;
};

Segments SplitSegments(std::string_view command);
// The segments and separators in turn with nothing between them: JoinSegments of
// SplitSegments gives the command back byte for byte.
std::string JoinSegments(const Segments& parts);
// The words of a segment: runs of characters that are quoted or other than a blank or a tab.
// Quote characters and backslashes stay as written.
std::vector<std::string> Tokenize(std::string_view segment);
// The command word of a token: without its leading and trailing quote characters, its last
// path element ("/usr/bin/git" gives "git", "/" gives "/", "" after the quotes gives ".");
// empty for an empty token.
std::string CommandWord(std::string_view token);
// NAME=value with NAME made of ASCII letters, digits and "_", not starting with a digit.
bool IsEnvAssignment(std::string_view token);

}  // namespace rezaza::sdk::claude::middleware::rtk
