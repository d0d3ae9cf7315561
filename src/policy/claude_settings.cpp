#include "policy/claude_settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/files.h"
#include "base/go_format.h"
#include "base/os_error.h"
#include "base/try.h"
#include "policy/claude_settings_json.h"
#include "policy/policy_log.h"

namespace rezaza::server::agents {

namespace {

constexpr mode_t kClaudeDirMode = 0755;
constexpr mode_t kNewSettingsFileMode = 0644;
// A settings file is small; a larger one (or a link to a device) is refused rather than
// read into memory.
constexpr std::uintmax_t kMaxSettingsFileBytes = 4 * 1024 * 1024;

// The file's bytes: only a regular file within the size bound is read, so a FIFO or a link
// to /dev/zero in a project cannot stall or exhaust the program. A missing file keeps its
// not-exist error.
base::Result<std::string> readSettingsFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::PathError("stat", path, errno);
  if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > kMaxSettingsFileBytes) {
    return base::Errorf("read {}: larger than {} bytes", path, kMaxSettingsFileBytes);
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return base::Errorf("read {}: not a regular file", path);
  return base::ReadFile(path);
}

void dropRepeatedAllow(std::optional<std::vector<std::string>>& allow) {
  if (!allow) return;
  std::set<std::string> seen;
  std::vector<std::string> kept;
  for (const std::string& entry : *allow) {
    if (seen.insert(entry).second) kept.push_back(entry);
  }
  *allow = std::move(kept);
}

}  // namespace

ClaudeSettingsManager::ClaudeSettingsManager(std::string working_dir)
    : working_dir_(working_dir.empty() ? std::string(".") : std::move(working_dir)) {}

std::string ClaudeSettingsManager::SettingsPath() const {
  return base::JoinPath(base::JoinPath(working_dir_, ".claude"), "settings.local.json");
}

base::Result<ClaudeSettings> ClaudeSettingsManager::LoadSettings() const {
  std::shared_lock lock(mu_);
  auto text = readSettingsFile(SettingsPath());
  if (!text.ok()) {
    if (base::IsNotExist(text.error())) return ClaudeSettings{};
    return base::Wrap(text.error(), "failed to read settings file");
  }
  ClaudeSettings settings = RZ_TRY_WRAP(internal::decodeClaudeSettings(*text), "failed to parse settings file");
  dropRepeatedAllow(settings.Allow);
  return settings;
}

base::Status ClaudeSettingsManager::SaveSettings(const ClaudeSettings& settings) const {
  std::unique_lock lock(mu_);
  RZ_TRY_WRAP(base::MkdirAll(base::JoinPath(working_dir_, ".claude"), kClaudeDirMode), "failed to create .claude directory");
  std::string path = SettingsPath();
  // A settings file that is a link is written where the link points, and keeps its mode.
  mode_t mode = kNewSettingsFileMode;
  if (char resolved[PATH_MAX]; ::realpath(path.c_str(), resolved) != nullptr) {
    path = resolved;
    if (struct stat st {}; ::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  }
  auto existing = readSettingsFile(path);
  ClaudeSettings deduped = settings;
  dropRepeatedAllow(deduped.Allow);
  const std::string data = RZ_TRY_WRAP(internal::encodeClaudeSettings(deduped, existing.ok() ? *existing : std::string()),
                                       "failed to marshal settings");
  RZ_TRY_WRAP(base::WriteFileAtomic(path, data, mode), "failed to write settings file");
  internal::LogPolicy(PolicyLogLevel::kInfo, fmt::format("✅ Saved settings to {}", SettingsPath()));
  return base::OkStatus();
}

base::Status ClaudeSettingsManager::AddPermission(std::string_view permission) const {
  RZ_TRY(ValidatePermissionString(permission));
  ClaudeSettings settings = RZ_TRY(LoadSettings());
  if (!settings.Allow) settings.Allow.emplace();
  if (std::find(settings.Allow->begin(), settings.Allow->end(), permission) != settings.Allow->end()) {
    internal::LogPolicy(PolicyLogLevel::kInfo, fmt::format("Permission already exists: {}", permission));
    return base::OkStatus();
  }
  settings.Allow->emplace_back(permission);
  return SaveSettings(settings);
}

base::Status ClaudeSettingsManager::RemovePermission(std::string_view permission) const {
  ClaudeSettings settings = RZ_TRY(LoadSettings());
  const std::size_t removed = settings.Allow ? std::erase(*settings.Allow, permission) : 0;
  if (removed == 0) return base::Errorf("permission not found: {}", permission);
  return SaveSettings(settings);
}

namespace internal {

void pruneUnsafeSettingsPermissions(std::string_view folder) {
  if (folder.empty()) return;
  ClaudeSettingsManager manager{std::string(folder)};
  const std::string path = manager.SettingsPath();
  if (struct stat st {}; ::stat(path.c_str(), &st) != 0) return;
  auto settings = manager.LoadSettings();
  if (!settings.ok()) {
    LogPolicy(PolicyLogLevel::kWarning,
              fmt::format("Could not check {} for unsafe permissions: {}", path, settings.error().message()));
    return;
  }
  if (!settings->Allow) return;
  std::vector<std::string> kept;
  bool removed = false;
  for (std::string& entry : *settings->Allow) {
    if (base::Status st = ValidatePermissionString(entry); !st.ok()) {
      LogPolicy(PolicyLogLevel::kWarning, fmt::format("⚠️ Removing unsafe permission {} from {}: {}", base::Quote(entry),
                                                      path, st.error().message()));
      removed = true;
      continue;
    }
    kept.push_back(std::move(entry));
  }
  if (!removed) return;
  settings->Allow = std::move(kept);
  if (base::Status st = manager.SaveSettings(*settings); !st.ok()) {
    LogPolicy(PolicyLogLevel::kWarning,
              fmt::format("Could not remove unsafe permissions from {}: {}", path, st.error().message()));
  }
}

}  // namespace internal
}  // namespace rezaza::server::agents
