/*
 * Reduces raw terminal output of a sign-in command to plain text and picks facts out of it with
 * RE2 patterns. ParseClaudeLoginOutput and LastLine both pass their input through StripTerminal
 * first, so colour codes inside a prompt do not stop it from matching. Each pattern is a
 * function-local static, compiled on first use and shared by later calls.
 */
#include "agentruntime/login_output.h"

#include <re2/re2.h>

#include "agentruntime/strings.h"

namespace rezaza::agentruntime {
namespace {

constexpr std::size_t kLastLineBytes = 200;

const RE2& osc8Pattern() {
  static const RE2 re("\x1b\\]8;[^;\x07\x1b]*;([^\x07\x1b]*)(?:\x07|\x1b\\\\)");
  return re;
}
const RE2& oscPattern() {
  static const RE2 re("\x1b\\][^\x07\x1b]*(?:\x07|\x1b\\\\)");
  return re;
}
const RE2& csiPattern() {
  static const RE2 re("\x1b\\[[0-9;?]*[ -/]*[@-~]");
  return re;
}
const RE2& urlPattern() {
  static const RE2 re("(https://[^\\s\x1b\x07\"'<>]+)");
  return re;
}

}  // namespace

std::string StripTerminal(std::string_view text) {
  std::string out(text);
  // Hyperlinks go first, because the general OSC pattern matches them too and would delete the
  // address they carry.
  RE2::GlobalReplace(&out, osc8Pattern(), " \\1 ");
  RE2::GlobalReplace(&out, oscPattern(), "");
  RE2::GlobalReplace(&out, csiPattern(), "");
  return out;
}

ClaudeLoginOutput ParseClaudeLoginOutput(std::string_view text) {
  const std::string clean = StripTerminal(text);
  ClaudeLoginOutput out;
  std::string url;
  if (RE2::PartialMatch(clean, urlPattern(), &url)) {
    while (!url.empty() && (url.back() == '.' || url.back() == ',' || url.back() == ')')) url.pop_back();
    out.auth_url = url;
  }
  const std::string lower = ToLowerAscii(clean);
  for (std::string_view prompt : {"paste code", "paste the code", "enter code"}) {
    if (lower.find(prompt) != std::string::npos) out.accepts_code = true;
  }
  return out;
}

std::string LastLine(std::string_view text) {
  const std::string clean = StripTerminal(text);
  std::string_view rest = clean;
  while (true) {
    const std::size_t nl = rest.rfind('\n');
    std::string line(nl == std::string_view::npos ? rest : rest.substr(nl + 1));
    RE2::GlobalReplace(&line, urlPattern(), "<url>");
    std::string_view trimmed = TrimSpace(line);
    // The prompt and the reply can share a line: "Paste code here > Login failed" gives "Login
    // failed". With nothing after the ">" the line counts as empty and the search moves up.
    if (ToLowerAscii(trimmed).starts_with("paste code")) {
      if (std::size_t gt = trimmed.rfind('>'); gt != std::string_view::npos) {
        trimmed = TrimSpace(trimmed.substr(gt + 1));
      }
    }
    if (!trimmed.empty()) return CutBytes(trimmed, kLastLineBytes);
    if (nl == std::string_view::npos) return "";
    rest = rest.substr(0, nl);
  }
}

}  // namespace rezaza::agentruntime
