/*
 * Keeps header fields in the order they were added and finds them by a linear scan that ignores
 * ASCII case. Lookups return views into the stored strings, so a later Set, Add or Del can leave
 * them dangling. The free functions trim, compare and split header text, and the class builds its
 * name and token matching on them.
 */
#include "platform/http/headers.h"

#include <algorithm>

namespace rezaza::platform::http {

namespace {

// Independent of the locale; bytes outside A to Z, including those of UTF-8 text, pass unchanged.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// Empty parts vanish, so "a,, b," gives "a" and "b".
std::vector<std::string> SplitList(std::string_view text, char separator) {
  std::vector<std::string> out;
  while (!text.empty()) {
    std::size_t sep = text.find(separator);
    std::string_view part = TrimSpace(text.substr(0, sep));
    if (!part.empty()) out.emplace_back(part);
    if (sep == std::string_view::npos) break;
    text.remove_prefix(sep + 1);
  }
  return out;
}

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualFold(n, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.first, name); });
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_) {
    if (EqualFold(n, name)) out.push_back(v);
  }
  return out;
}

// The first field of that name keeps its position and takes the new value, and later ones are
// erased. With no match the field is appended.
void Headers::Set(std::string_view name, std::string_view value) {
  bool placed = false;
  std::erase_if(fields_, [&](Field& f) {
    if (!EqualFold(f.first, name)) return false;
    if (placed) return true;
    f.second.assign(value);
    placed = true;
    return false;
  });
  if (!placed) fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

// Looks through every field of that name, unlike Get, and compares whole list items: "upgrade"
// does not match an item "upgrade-x".
bool Headers::HasToken(std::string_view name, std::string_view token) const {
  for (const auto& [n, v] : fields_) {
    if (!EqualFold(n, name)) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view part = TrimSpace(rest.substr(0, comma));
      if (EqualFold(part, token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace rezaza::platform::http
