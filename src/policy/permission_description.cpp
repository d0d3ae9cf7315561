#include "policy/permission_description.h"

#include <array>

#include <nlohmann/json.hpp>

namespace rezaza::server::agents {

namespace {

struct ToolText {
  std::string_view tool;
  std::string_view key;
  std::string_view prefix;  // followed by the input's string
  std::string_view fallback;
};

constexpr std::array<ToolText, 8> kToolTexts{{
    {"Bash", "command", "Execute command: ", "Execute a bash command"},
    {"Read", "file_path", "Read file: ", "Read a file"},
    {"Edit", "file_path", "Edit file: ", "Edit a file"},
    {"Write", "file_path", "Write to file: ", "Write to a file"},
    {"Glob", "pattern", "Search files matching: ", "Search for files"},
    {"Grep", "pattern", "Search content matching: ", "Search file contents"},
    {"WebFetch", "url", "Fetch URL: ", "Fetch a web page"},
    {"WebSearch", "query", "Web search: ", "Perform a web search"},
}};

}  // namespace

std::string formatPermissionDescription(std::string_view tool, const sdk::claude::types::JsonValue& input) {
  for (const ToolText& t : kToolTexts) {
    if (t.tool != tool) continue;
    if (input.is_object()) {
      const auto& object = input.get();
      if (auto it = object.find(std::string(t.key)); it != object.end() && it->is_string()) {
        return std::string(t.prefix) + it->get<std::string>();
      }
    }
    return std::string(t.fallback);
  }
  return "Use " + std::string(tool) + " tool";
}

}  // namespace rezaza::server::agents
