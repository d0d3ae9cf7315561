#include "git/git_path.h"

#include <optional>

namespace rezaza::git {

namespace {

std::optional<std::string> unquote(std::string_view q) {
  std::string out;
  out.reserve(q.size());
  for (std::size_t i = 0; i < q.size(); ++i) {
    const char c = q[i];
    if (c == '"') return std::nullopt;  // an unescaped quote inside: not git's quoting
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= q.size()) return std::nullopt;
    const char e = q[i];
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'v': out += '\v'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      default: {
        if (e < '0' || e > '3' || i + 2 >= q.size()) return std::nullopt;
        int value = 0;
        for (std::size_t k = 0; k < 3; ++k) {
          const char d = q[i + k];
          if (d < '0' || d > '7') return std::nullopt;
          value = value * 8 + (d - '0');
        }
        out += static_cast<char>(value);
        i += 2;
      }
    }
  }
  return out;
}

}  // namespace

std::string UnquoteGitPath(std::string_view field) {
  if (field.size() < 2 || field.front() != '"' || field.back() != '"') return std::string(field);
  auto out = unquote(field.substr(1, field.size() - 2));
  return out ? std::move(*out) : std::string(field);
}

}  // namespace rezaza::git
