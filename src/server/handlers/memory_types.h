// The kinds a stored project memory may have, shared by the memory and review-queue routes
// (as the hooks routes share the hook command allow-list of hook_command_check.h).
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace rezaza::server::handlers {

// In the order in which messages list them; compared exactly, case included.
inline constexpr std::array<std::string_view, 7> kValidMemoryTypes = {
    "decision", "pattern", "gotcha", "preference", "architecture", "convention", "note"};

inline bool IsValidMemoryType(std::string_view type) {
  return std::find(kValidMemoryTypes.begin(), kValidMemoryTypes.end(), type) != kValidMemoryTypes.end();
}

}  // namespace rezaza::server::handlers
