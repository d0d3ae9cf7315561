/*
 * Puts the tool's program name in front of known commands in a shell line. RewriteCommand cuts the
 * line with SplitSegments, passes each segment through rewriteSegment and rejoins the pieces if at
 * least one changed. rewriteSegment trims the outer blanks, splits the rest into tokens and asks
 * findCommandToken which of them names the command. Nothing outlives a call except the two
 * constant name sets.
 */
#include "sdk/claude/middleware/rtk/rewrite.h"

#include <optional>
#include <vector>

#include "sdk/claude/middleware/rtk/shell_scan.h"

namespace rezaza::sdk::claude::middleware::rtk {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Covers the half-open range [from, to); an empty range gives an empty string.
std::string joinTokens(const std::vector<std::string>& tokens, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out.push_back(' ');
    out += tokens[i];
  }
  return out;
}

// The index of the command token, stepping over assignments, wrapper words and their
// options (with an option's argument when it is not itself a known command).
std::optional<std::size_t> findCommandToken(const RewriteRules& rules, const std::vector<std::string>& tokens) {
  // In "sudo -u root git status", sudo sets wrapper_seen, -u sets previous_was_option, root is
  // skipped as the option's argument, and git is returned as index 3.
  bool wrapper_seen = false;
  bool previous_was_option = false;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    if (IsEnvAssignment(token)) {
      previous_was_option = false;
      continue;
    }
    const std::string word = CommandWord(token);
    if (WrapperWords().contains(word)) {
      wrapper_seen = true;
      previous_was_option = false;
      continue;
    }
    if (token.starts_with('-')) {
      previous_was_option = true;
      continue;
    }
    // The lookup in rules.commands keeps git in "sudo -n git status" from being taken for the
    // argument of -n. An option gets at most one argument: the flag is cleared, so a second
    // unknown word counts as the command.
    if (previous_was_option && wrapper_seen && !rules.commands.contains(word)) {
      previous_was_option = false;  // the argument of a wrapper's option ("sudo -u root")
      continue;
    }
    return i;
  }
  return std::nullopt;
}

// The rewritten segment, or nothing when it stays as it is.
std::optional<std::string> rewriteSegment(const RewriteRules& rules, std::string_view segment) {
  std::size_t begin = 0;
  while (begin < segment.size() && isBlank(segment[begin])) ++begin;
  std::size_t end = segment.size();
  while (end > begin && isBlank(segment[end - 1])) --end;
  if (begin == end) return std::nullopt;
  const std::vector<std::string> tokens = Tokenize(segment.substr(begin, end - begin));
  if (tokens.empty()) return std::nullopt;
  // Both sides are reduced to their last path element, so a binary configured as a path still
  // matches its plain name. This holds even if rules.commands lists the tool itself.
  if (CommandWord(tokens[0]) == CommandWord(rules.binary)) return std::nullopt;  // rewritten already

  const std::optional<std::size_t> command = findCommandToken(rules, tokens);
  if (!command) return std::nullopt;
  const std::string word = CommandWord(tokens[*command]);
  // A name in both sets stays unrewritten: blocked wins over commands.
  if (word.empty() || rules.blocked.contains(word) || !rules.commands.contains(word)) return std::nullopt;

  // With the default rules " sudo  git status " becomes " sudo rtk git status ": the outer blanks
  // are copied from the segment, while the two inner ones shrink to one through joinTokens.
  std::string out(segment.substr(0, begin));
  if (*command > 0) {
    out += joinTokens(tokens, 0, *command);
    out.push_back(' ');
  }
  out += rules.binary;
  if (rules.ultra_compact) out += " -u";
  out.push_back(' ');
  out += joinTokens(tokens, *command, tokens.size());
  out += segment.substr(end);
  return out;
}

}  // namespace

// The set is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const NameSet& DefaultCommands() {
  static const NameSet kCommands = {
      "git",    "gh",     "npm",    "pnpm",   "yarn",   "bun",      "npx",     "eslint",        "tsc",
      "prettier", "next", "jest",   "vitest", "playwright", "pip",  "pytest",  "ruff",          "mypy",
      "go",     "golangci-lint", "cargo", "bundle", "rspec", "rubocop", "prisma", "ls",         "cat",
      "grep",   "rg",     "find",   "diff",   "tail",   "head",     "docker",  "kubectl",       "aws",
      "curl",   "wget"};
  return kCommands;
}

const NameSet& WrapperWords() {
  static const NameSet kWrappers = {"sudo", "env", "time", "nice", "ionice", "stdbuf", "command", "exec"};
  return kWrappers;
}

std::string RewriteCommand(const RewriteRules& rules, std::string_view command) {
  bool all_blank = true;
  for (char c : command) all_blank = all_blank && isBlank(c);
  if (all_blank) return std::string(command);

  Segments parts = SplitSegments(command);
  bool changed = false;
  for (std::string& segment : parts.segments) {
    if (std::optional<std::string> rewritten = rewriteSegment(rules, segment)) {
      // Replacing the text in place leaves the number and order of segments alone, so JoinSegments
      // still pairs each with its separator.
      segment = std::move(*rewritten);
      changed = true;
    }
  }
  return changed ? JoinSegments(parts) : std::string(command);
}

}  // namespace rezaza::sdk::claude::middleware::rtk
