// Fixtures shared by the permission-policy tests.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "policy/always_allow_rule.h"
#include "policy/policy_log.h"

namespace rezaza::server::agents::testing {

// Collects the policy's log lines for its lifetime.
class LogCapture {
 public:
  LogCapture() {
    // The sink holds `this`, so the capture must stay at one address for as long as it is
    // installed.
    SetPolicyLogSinkForTesting([this](PolicyLogLevel level, std::string_view line) {
      // Anything that isn't a warning lands in `infos_`. The lock lets lines arrive from one
      // thread while another reads.
      std::lock_guard lock(mu_);
      (level == PolicyLogLevel::kWarning ? warnings_ : infos_).emplace_back(line);
    });
  }
  // Passes null instead of restoring an earlier sink, so captures should not be nested.
  ~LogCapture() { SetPolicyLogSinkForTesting(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Returns a copy made under the lock, so later log lines don't disturb the caller's loop.
  std::vector<std::string> warnings() const {
    std::lock_guard lock(mu_);
    return warnings_;
  }
  std::vector<std::string> infos() const {
    std::lock_guard lock(mu_);
    return infos_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> warnings_;
  std::vector<std::string> infos_;
};

inline AlwaysAllowRule PatternRule(std::string tool, RulePattern pattern, std::string description = "") {
  AlwaysAllowRule rule;
  // Must come before `tool` is moved from. "Bash" gives "r-Bash", so two rules for one tool share
  // an ID.
  rule.ID = "r-" + tool;
  rule.Tool = std::move(tool);
  rule.MatchMode = std::string(kRuleMatchPattern);
  rule.Pattern = std::move(pattern);
  rule.Description = std::move(description);
  return rule;
}

inline AlwaysAllowRule BashPrefixRule(std::string prefix, std::string description = "") {
  return PatternRule("Bash", RulePattern{.CommandPrefix = std::move(prefix)}, std::move(description));
}

inline AlwaysAllowRule DirectoryRule(std::string tool, std::string dir, std::string description = "") {
  return PatternRule(std::move(tool), RulePattern{.DirectoryPath = std::move(dir)}, std::move(description));
}

// An exact rule; each parameter value is JSON text.
inline AlwaysAllowRule ExactRule(std::string tool, std::map<std::string, std::string> parameters) {
  AlwaysAllowRule rule;
  rule.Tool = std::move(tool);
  rule.MatchMode = std::string(kRuleMatchExact);
  // A string value needs its own JSON quotes, as in "\"ls\"".
  for (auto& [key, text] : parameters) rule.Parameters.emplace(key, base::RawJson(text));
  return rule;
}

// A symbolic link at `link` pointing to `target` (created or replaced).
inline void Symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
  // create_symlink fails on an existing path. Removing a link leaves its target alone, and a
  // missing path is no error.
  std::filesystem::remove(link);
  std::filesystem::create_directories(link.parent_path());
  // The target need not exist; a relative one resolves from the link's directory.
  std::filesystem::create_symlink(target, link);
}

}  // namespace rezaza::server::agents::testing
