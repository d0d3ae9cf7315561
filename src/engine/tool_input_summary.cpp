#include "engine/tool_input_summary.h"

#include <array>
#include <string_view>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace rezaza::server::agents::internal {
namespace {

constexpr std::size_t kToolSummaryChars = 160;

bool IsSpaceByte(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The length of a white-space code point at the start of `s` (ASCII, U+0085, U+00A0), or 0.
std::size_t SpaceAt(std::string_view s) {
  if (s.empty()) return 0;
  if (IsSpaceByte(static_cast<unsigned char>(s[0]))) return 1;
  if (s.size() >= 2 && static_cast<unsigned char>(s[0]) == 0xC2 &&
      (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xA0)) {
    return 2;
  }
  return 0;
}

bool IsBlankText(std::string_view s) { return collapseSpace(s).empty(); }

}  // namespace

std::string collapseSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  for (std::size_t i = 0; i < text.size();) {
    if (std::size_t n = SpaceAt(text.substr(i)); n > 0) {
      gap = true;
      i += n;
      continue;
    }
    if (gap && !out.empty()) out.push_back(' ');
    gap = false;
    out.push_back(text[i++]);
  }
  return out;
}

std::string_view firstChars(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A code point starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == n) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

std::string cutChars(std::string_view text, std::size_t n) {
  std::string_view head = firstChars(text, n);
  if (head.size() == text.size()) return std::string(text);
  return std::string(head) + "…";
}

std::string toolInputSummary(const base::json::Value& input) {
  if (!input.is_object()) return "";
  static constexpr std::array<std::string_view, 10> kKeys = {
      "command", "cmd", "file_path", "notebook_path", "path", "pattern", "query", "url", "description", "prompt"};
  std::string winner;
  for (std::string_view key : kKeys) {
    auto it = input.find(key);
    if (it != input.end() && it->is_string() && !IsBlankText(it->get_ref<const std::string&>())) {
      winner = it->get<std::string>();
      break;
    }
  }
  if (winner.empty()) {
    auto changes = input.find("changes");
    if (changes != input.end() && changes->is_array() && !changes->empty() && (*changes)[0].is_object()) {
      const auto& first = (*changes)[0];
      auto path = first.find("path");
      if (path != first.end() && path->is_string() && !path->get_ref<const std::string&>().empty()) {
        winner = changes->size() == 1 ? path->get<std::string>()
                                      : fmt::format("{} (+{} more)", path->get<std::string>(), changes->size() - 1);
      }
    }
  }
  if (winner.empty()) return "";
  return cutChars(collapseSpace(winner), kToolSummaryChars);
}

}  // namespace rezaza::server::agents::internal
