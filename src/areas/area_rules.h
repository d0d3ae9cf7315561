// The fixed tables behind area detection: which folder names are skipped, which folder
// makes which area, the area kind, file patterns, confidence, the context prompt and the
// hint reason. Pure functions over lower-case or on-disk texts; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rezaza::database::areas {

struct AreaRule {
  std::vector<std::string_view> patterns;
  std::string_view name;
  std::string_view icon;
  std::string_view color;
  std::string_view description;
};

// True for dependency, build and tool folders that detection never enters (exact name).
bool isSkippedFolderName(std::string_view name);

// The first rule with a pattern that matches the folder (name and relative path, both
// lower case), or none.
const AreaRule* matchAreaRule(std::string_view lower_name, std::string_view lower_rel_path);

// The area kind ("agents", "analytics", "frontend", ...); "" when no condition holds.
std::string areaKind(std::string_view lower_name, std::string_view lower_rel_path);

std::vector<std::string> filePatterns(std::string_view project_type, std::string_view kind,
                                      std::string_view rel_path);

double areaConfidence(std::string_view lower_name, std::string_view lower_rel_path);

std::string contextPrompt(std::string_view project_type, std::string_view kind, std::string_view rule_name,
                          std::string_view rel_path);

std::string hintReason(std::string_view kind, std::string_view rel_path);

std::string toLowerAscii(std::string_view s);

}  // namespace rezaza::database::areas
