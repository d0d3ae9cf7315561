/*
 * Reads shell text one character at a time and finds where it may be cut. SplitSegments and
 * Tokenize each run a fresh ShellScan over their input, asking Quoted() before Step() for each
 * character, and cut only where the answer was no. CommandWord and IsEnvAssignment then classify
 * single tokens without any scan state.
 */
#include "sdk/claude/middleware/rtk/shell_scan.h"

namespace rezaza::sdk::claude::middleware::rtk {

// Callers must read Quoted() first, since Step already moves past the character. In "a\;b" the
// backslash sets escape_, so the semicolon is seen as quoted and does not cut; stepping over it
// clears the flag again.
void ShellScan::Step(char c) {
  if (escape_) {
    escape_ = false;
    return;
  }
  switch (c) {
    case '\\':
      // Inside single quotes a backslash is an ordinary character, so the quote in 'a\' still
      // closes.
      if (!single_) escape_ = true;
      break;
    case '\'':
      if (!double_ && !backtick_) single_ = !single_;
      break;
    case '"':
      if (!single_ && !backtick_) double_ = !double_;
      break;
    case '`':
      // Command substitution opens inside double quotes too.
      if (!single_) backtick_ = !backtick_;
      break;
    case '(':
      if (!single_) ++depth_;
      break;
    case ')':
      // An unmatched ")" is ignored; a negative depth would make the contents of the next "(" look
      // unquoted.
      if (!single_ && depth_ >= 1) --depth_;
      break;
    default:
      break;
  }
}

Segments SplitSegments(std::string_view command) {
  Segments out;
  ShellScan scan;
  std::string current;
  // Adds one segment and one separator together, which keeps the two lists in step.
  auto cut = [&](std::string separator) {
    out.segments.push_back(std::move(current));
    current.clear();
    out.separators.push_back(std::move(separator));
  };
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    const bool quoted = scan.Quoted();
    scan.Step(c);
    if (quoted) {
      current.push_back(c);
    } else if ((c == '&' || c == '|') && i + 1 < command.size() && command[i + 1] == c) {
      // Takes the second character of the pair as well. Doubled operators are tested before the
      // single "|", or "a || b" would be cut twice with an empty segment between.
      scan.Step(command[++i]);
      cut(std::string(2, c));
    } else if (c == ';' || c == '|') {
      cut(std::string(1, c));
    } else {
      // A single "&" (a background job) stays inside its segment.
      current.push_back(c);
    }
  }
  // The last segment is added even when empty: "ls;" gives "ls" and "" around one separator, and
  // an empty command gives one empty segment.
  out.segments.push_back(std::move(current));
  return out;
}

std::string JoinSegments(const Segments& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.segments.size(); ++i) {
    out += parts.segments[i];
    if (i < parts.separators.size()) out += parts.separators[i];
  }
  return out;
}

std::vector<std::string> Tokenize(std::string_view segment) {
  std::vector<std::string> tokens;
  ShellScan scan;
  std::string current;
  for (char c : segment) {
    const bool quoted = scan.Quoted();
    scan.Step(c);
    // Runs of blanks yield no empty tokens, yet a bare pair of quotes is a token because its
    // characters are kept. In git commit -m "a b" the quoted part stays whole, giving four tokens.
    if (quoted || (c != ' ' && c != '\t')) {
      current.push_back(c);
    } else if (!current.empty()) {
      tokens.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

std::string CommandWord(std::string_view token) {
  if (token.empty()) return "";
  auto is_quote = [](char c) { return c == '\'' || c == '"'; };
  while (!token.empty() && is_quote(token.front())) token.remove_prefix(1);
  while (!token.empty() && is_quote(token.back())) token.remove_suffix(1);
  if (token.empty()) return ".";
  while (!token.empty() && token.back() == '/') token.remove_suffix(1);
  if (token.empty()) return "/";
  const std::size_t slash = token.rfind('/');
  if (slash != std::string_view::npos) token.remove_prefix(slash + 1);
  return std::string(token);
}

// Only the text before the first "=" is checked, so "A=" and "A=b=c" pass, while "--color=auto"
// fails on its dashes.
bool IsEnvAssignment(std::string_view token) {
  const std::size_t eq = token.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  if (token[0] >= '0' && token[0] <= '9') return false;
  for (std::size_t i = 0; i < eq; ++i) {
    const char c = token[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace rezaza::sdk::claude::middleware::rtk
