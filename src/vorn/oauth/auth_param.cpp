#include "vorn/oauth/auth_param.h"

namespace rezaza::vorn::oauth {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Every \" of `s` made a plain quote; other backslashes stay.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '"') {
      out.push_back('"');
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::string ParseAuthParam(std::string_view header, std::string_view name) {
  std::string_view rest = header;
  if (auto space = rest.find(' '); space != std::string_view::npos &&
                                   rest.substr(0, space).find('=') == std::string_view::npos) {
    rest.remove_prefix(space + 1);
  }
  while (!rest.empty()) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == ',')) rest.remove_prefix(1);
    const std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) break;
    const std::string_view key = Trim(rest.substr(0, eq));
    rest.remove_prefix(eq + 1);
    const bool wanted = EqualFold(key, name);
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      while (i < rest.size() && rest[i] != '"') i += rest[i] == '\\' ? 2 : 1;
      if (i >= rest.size()) {
        // No closing quote: the rest of the text is the value, and the last pair.
        return wanted ? Unescape(rest.substr(1)) : std::string();
      }
      if (wanted) return Unescape(rest.substr(1, i - 1));
      rest.remove_prefix(i + 1);
    } else {
      const std::size_t comma = rest.find(',');
      if (wanted) return std::string(Trim(rest.substr(0, comma)));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma);
    }
  }
  return {};
}

}  // namespace rezaza::vorn::oauth
