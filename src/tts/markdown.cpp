#include "tts/markdown.h"

#include <vector>

#include "base/text.h"
#include "base/utf8.h"

namespace rezaza::tts {
namespace {

std::string removeAll(std::string_view s, std::string_view what) {
  std::string out;
  out.reserve(s.size());
  std::size_t at = 0;
  for (std::size_t hit; (hit = s.find(what, at)) != std::string_view::npos; at = hit + what.size()) {
    out.append(s.substr(at, hit - at));
  }
  out.append(s.substr(at));
  return out;
}

// Drops fenced blocks: each pair of ``` runs with what lies between; an unclosed run cuts the
// text. One pass over the text.
std::string dropFences(std::string_view s) {
  constexpr std::string_view kFence = "```";
  std::string out;
  out.reserve(s.size());
  std::size_t at = 0;
  while (true) {
    const std::size_t open = s.find(kFence, at);
    if (open == std::string_view::npos) {
      out.append(s.substr(at));
      break;
    }
    out.append(s.substr(at, open - at));
    const std::size_t close = s.find(kFence, open + kFence.size());
    if (close == std::string_view::npos) break;
    at = close + kFence.size();
  }
  return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view CapSpokenText(std::string_view text) { return base::UTF8Prefix(text, kMaxSpokenBytes); }

std::string StripMarkdownForTTS(std::string_view text) {
  std::string s = removeAll(text, "**");
  s = removeAll(s, "__");
  s = removeAll(s, "*");
  for (char& c : s) {
    if (c == '_') c = ' ';
  }
  s = dropFences(s);
  s = removeAll(s, "`");

  std::string out;
  out.reserve(s.size());
  std::string_view rest = s;
  bool first = true;
  while (true) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = trim(rest.substr(0, nl));
    while (!line.empty() && line.front() == '#') line.remove_prefix(1);
    line = trim(line);
    if (!line.empty() && line != "---") {
      if (!first) out += ". ";
      out.append(line);
      first = false;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace rezaza::tts
