// Fuzz target of the command-rewriting hook's shell reader and rewriter. The first byte picks
// the rules; the rest is the command. Checked on every input:
//   - splitting and joining again gives the command back byte for byte;
//   - a rewrite keeps every separator and every segment it leaves alone exactly, keeps the
//     blanks around a changed segment, and changes a segment only by putting the tool's
//     words in front of a word that is a known command (never a blocked one);
//   - with no known commands nothing changes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/claude/middleware/rtk/rewrite.h"
#include "sdk/claude/middleware/rtk/shell_scan.h"

namespace rtk = rezaza::sdk::claude::middleware::rtk;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string_view leadingBlanks(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && (s[n] == ' ' || s[n] == '\t')) ++n;
  return s.substr(0, n);
}

std::string_view trailingBlanks(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t')) --n;
  return s.substr(n);
}

std::string_view trimmed(std::string_view s) {
  s.remove_prefix(leadingBlanks(s).size());
  s.remove_suffix(trailingBlanks(s).size());
  return s;
}

// The words are those of the segment without its surrounding blanks, as the rewriter reads
// them (a blank after an unclosed quote belongs to no word there).
void checkChangedSegment(const rtk::RewriteRules& rules, std::string_view before, std::string_view after) {
  const std::vector<std::string> in = rtk::Tokenize(trimmed(before));
  const std::vector<std::string> out = rtk::Tokenize(trimmed(after));
  const std::vector<std::string> program =
      rules.ultra_compact ? std::vector<std::string>{rules.binary, "-u"} : std::vector<std::string>{rules.binary};
  check(out.size() == in.size() + program.size());
  std::size_t k = 0;
  while (k < in.size() && in[k] == out[k]) ++k;
  check(k < in.size());
  for (std::size_t i = 0; i < program.size(); ++i) check(out[k + i] == program[i]);
  for (std::size_t i = k; i < in.size(); ++i) check(out[i + program.size()] == in[i]);
  const std::string word = rtk::CommandWord(in[k]);
  check(rules.commands.contains(word) && !rules.blocked.contains(word));
  check(after.starts_with(leadingBlanks(before)));
  check(after.ends_with(trailingBlanks(before)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  const std::string_view command(reinterpret_cast<const char*>(data + 1), size - 1);

  rtk::RewriteRules rules;
  rules.ultra_compact = (pick & 1) != 0;
  if ((pick & 2) != 0) rules.blocked = {"git", "cat"};
  if ((pick & 4) != 0) rules.commands = {"make", "sh", "rtk"};

  const rtk::Segments parts = rtk::SplitSegments(command);
  check(parts.segments.size() == parts.separators.size() + 1);
  check(rtk::JoinSegments(parts) == command);

  const std::string rewritten = rtk::RewriteCommand(rules, command);
  if (rewritten != command) {
    const rtk::Segments after = rtk::SplitSegments(rewritten);
    check(after.separators == parts.separators);
    check(after.segments.size() == parts.segments.size());
    for (std::size_t i = 0; i < parts.segments.size(); ++i) {
      if (after.segments[i] != parts.segments[i]) checkChangedSegment(rules, parts.segments[i], after.segments[i]);
    }
  }

  rtk::RewriteRules none = rules;
  none.commands.clear();
  check(rtk::RewriteCommand(none, command) == command);
  return 0;
}
