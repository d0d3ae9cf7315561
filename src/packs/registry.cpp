#include "packs/registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/context.h"
#include "base/files.h"
#include "base/json_codec.h"
#include "base/run_capture.h"
#include "base/try.h"
#include "database/repository.h"

extern char** environ;

namespace rezaza::packs {
namespace {

namespace json = base::json;

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::string workingDir() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

std::map<std::string, Pack, std::less<>> indexPacks(std::vector<Pack> packs) {
  std::map<std::string, Pack, std::less<>> out;
  for (Pack& p : packs) out.insert_or_assign(p.Name, std::move(p));
  return out;
}

std::string copyFolder(std::string_view project_dir, const Pack& pack, const PackSkill& skill) {
  return base::JoinPath(base::JoinPath(project_dir, ".claude/skills"), fmt::format("{}-{}", pack.Name, skill.Name));
}

database::Skill skillRow(const Pack& pack, const PackSkill& s) {
  database::Skill row;
  row.Name = s.Name;
  row.Description = s.Description;
  row.Body = s.Body;
  row.ArgumentHint = s.ArgumentHint;
  row.AllowedTools = s.AllowedTools;
  row.Model = s.Model;
  row.Effort = s.Effort;
  row.Context = s.Context;
  row.Agent = s.Agent;
  row.DisableModelInvocation = s.DisableModelInvocation;
  row.Scope = "plugin";
  row.Path = "pack:" + pack.Name;
  row.UserInvocable = true;
  return row;
}

}  // namespace

PackRegistry::PackRegistry(database::Repository& repo, std::string claude_dir, std::vector<Pack> packs,
                           PackRegistryOptions options)
    : repo_(repo), claude_dir_(std::move(claude_dir)), packs_(indexPacks(std::move(packs))), options_(std::move(options)) {}

std::unique_ptr<PackRegistry> NewPackRegistry(database::Repository& repo, std::string claude_dir,
                                              std::vector<Pack> packs, PackRegistryOptions options) {
  return std::make_unique<PackRegistry>(repo, std::move(claude_dir), std::move(packs), std::move(options));
}

std::vector<Pack> PackRegistry::Packs() const {
  std::vector<Pack> out;
  out.reserve(packs_.size());
  for (const auto& [name, pack] : packs_) out.push_back(pack);
  return out;
}

base::Result<Pack> PackRegistry::GetPack(std::string_view name) const {
  auto it = packs_.find(name);
  if (it == packs_.end()) return base::Errorf("pack not found: {}", name);
  return it->second;
}

std::string PackRegistry::ManifestPath() const { return base::JoinPath(claude_dir_, "rezaza/packs.json"); }

base::Result<PackManifest> PackRegistry::LoadManifest() const {
  std::string text = RZ_TRY(base::ReadFile(ManifestPath()));
  return json::DecodeText<PackManifest>(text);
}

bool PackRegistry::IsInstalled(std::string_view name) const {
  base::Result<PackManifest> manifest = LoadManifest();
  if (!manifest) return false;
  for (const InstalledPack& p : manifest->InstalledPacks) {
    if (p.PackName == name) return true;
  }
  return false;
}

std::string PackRegistry::settingsPath() const {
  std::string root = options_.settings_root;
  if (root.empty()) root = workingDir();
  if (root.empty()) root = std::filesystem::path(claude_dir_).parent_path().string();
  return base::JoinPath(root, ".claude/settings.local.json");
}

base::Status PackRegistry::runSetup(const Pack& pack, const std::string& project_dir) const {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  const char* home = std::getenv("HOME");
  env.push_back(std::string("HOME=") + (home != nullptr ? home : ""));
  if (!project_dir.empty()) env.push_back("PACK_PROJECT_DIR=" + project_dir);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), options_.setup_timeout);
  base::Result<base::Captured> run = base::RunCapture(ctx, {.path = "bash",
                                                            .args = {"-c", pack.SetupCommand},
                                                            .dir = project_dir,
                                                            .env = std::move(env),
                                                            .stdout_mode = base::Stdio::kPipe,
                                                            .stderr_mode = base::Stdio::kStdout,
                                                            .group = base::ProcessGroup::kNew});
  cancel();
  if (!run) return base::Errorf("pack setup command failed: {}\nOutput: ", run.error().message());
  if (base::Status st = run->Check(); !st) {
    return base::Errorf("pack setup command failed: {}\nOutput: {}", st.error().message(), run->stdout_text);
  }
  return base::OkStatus();
}

base::Status PackRegistry::InstallPack(std::string_view name, std::string_view scope, std::string_view project_dir,
                                       IfInstalled if_installed) {
  Pack pack = RZ_TRY(GetPack(name));
  std::string dir(project_dir);
  std::string recorded_scope = scope.empty() ? "personal" : std::string(scope);
  if (pack.RequiresProject) {
    if (dir.empty()) dir = workingDir();
    if (dir.empty()) return base::Errorf("pack {} requires a project directory but none was provided", name);
    recorded_scope = "project";
  }
  {
    std::lock_guard lock(mu_);
    if (installing_.contains(name) || (if_installed == IfInstalled::kRefuse && IsInstalled(name))) {
      return base::Error::OfKind(kErrPackInstalled, fmt::format("pack {} is already installed", name));
    }
    installing_.insert(pack.Name);
  }
  struct Unmark {
    PackRegistry* self;
    std::string name;
    ~Unmark() {
      std::lock_guard lock(self->mu_);
      self->installing_.erase(name);
    }
  } unmark{this, pack.Name};

  // The setup command may take minutes; it runs without the lock while the mark above keeps
  // a second install of this pack out.
  if (!pack.SetupCommand.empty()) RZ_TRY(runSetup(pack, dir));

  std::lock_guard lock(mu_);
  for (const PackSkill& s : pack.Skills) {
    database::Skill row = skillRow(pack, s);
    RZ_TRY_WRAP(repo_.Skill.SaveSkill(row), "failed to install skill " + s.Name);
  }
  if (!pack.Hooks.empty()) RZ_TRY_WRAP(internal::InstallHooks(settingsPath(), pack), "failed to install hooks");
  return recordInstallation(pack, recorded_scope);
}

base::Status PackRegistry::UninstallPack(std::string_view name, Check check) {
  Pack pack = RZ_TRY(GetPack(name));
  std::lock_guard lock(mu_);
  if (check == Check::kInstalled && !IsInstalled(name)) {
    return base::Error::OfKind(kErrPackNotInstalled, fmt::format("pack {} is not installed", name));
  }
  for (const PackSkill& s : pack.Skills) (void)repo_.Skill.DeleteSkill(s.Name);
  if (!pack.Hooks.empty()) RZ_TRY_WRAP(internal::UninstallHooks(settingsPath(), pack), "failed to remove hooks");
  return removeFromManifest(name);
}

base::Status PackRegistry::saveManifest(PackManifest manifest) {
  manifest.UpdatedAt = base::Time::Now().Local();
  RZ_TRY(base::MkdirAll(base::JoinPath(claude_dir_, "rezaza"), kDirMode));
  std::string text = RZ_TRY(json::Marshal(json::Value(manifest), {.indent = "  "}));
  return base::WriteFileAtomic(ManifestPath(), text, kFileMode);
}

base::Status PackRegistry::recordInstallation(const Pack& pack, const std::string& scope) {
  PackManifest manifest;
  if (exists(ManifestPath())) manifest = RZ_TRY(LoadManifest());
  std::erase_if(manifest.InstalledPacks, [&](const InstalledPack& p) { return p.PackName == pack.Name; });
  manifest.InstalledPacks.push_back({.PackName = pack.Name,
                                     .Version = pack.Version,
                                     .Scope = scope,
                                     .InstalledAt = base::Time::Now().Local(),
                                     .SkillCount = static_cast<int>(pack.Skills.size()),
                                     .HookCount = static_cast<int>(pack.Hooks.size())});
  return saveManifest(std::move(manifest));
}

base::Status PackRegistry::removeFromManifest(std::string_view name) {
  base::Result<PackManifest> manifest = LoadManifest();
  if (!manifest) return base::OkStatus();
  std::erase_if(manifest->InstalledPacks, [&](const InstalledPack& p) { return p.PackName == name; });
  return saveManifest(std::move(*manifest));
}

FileCount PackRegistry::EnablePackForProject(std::string_view name, std::string_view project_dir) {
  base::Result<Pack> pack = GetPack(name);
  if (!pack) return {0, pack.error()};
  std::lock_guard lock(mu_);
  const std::string source = base::JoinPath(base::JoinPath(claude_dir_, "skills"), pack->Name);
  if (!exists(source)) return {0, base::Errorf("pack source not found at {} — install the pack first", source)};
  if (base::Status st = base::MkdirAll(base::JoinPath(project_dir, ".claude/skills"), kDirMode); !st) {
    return {0, base::Wrap(st.error(), "failed to create skills directory")};
  }
  FileCount out;
  for (const PackSkill& s : pack->Skills) {
    const std::string from = base::JoinPath(base::JoinPath(source, s.Name), "SKILL.md");
    if (!exists(from)) continue;
    const std::string folder = copyFolder(project_dir, *pack, s);
    if (base::Status st = base::MkdirAll(folder, kDirMode); !st) {
      out.status = base::Wrap(st.error(), "failed to create directory " + folder);
      return out;
    }
    base::Result<std::string> text = base::ReadFile(from);
    if (!text) {
      out.status = base::Wrap(text.error(), "failed to read " + from);
      return out;
    }
    const std::string to = base::JoinPath(folder, "SKILL.md");
    if (base::Status st = base::WriteFileAtomic(to, *text, kFileMode); !st) {
      out.status = base::Wrap(st.error(), "failed to write " + to);
      return out;
    }
    ++out.count;
  }
  return out;
}

FileCount PackRegistry::DisablePackForProject(std::string_view name, std::string_view project_dir) {
  base::Result<Pack> pack = GetPack(name);
  if (!pack) return {0, pack.error()};
  std::lock_guard lock(mu_);
  FileCount out;
  for (const PackSkill& s : pack->Skills) {
    const std::string folder = copyFolder(project_dir, *pack, s);
    if (!exists(folder)) continue;
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (ec) {
      out.status = base::Errorf("failed to remove {}: {}", folder, ec.message());
      return out;
    }
    ++out.count;
  }
  return out;
}

std::pair<bool, int> PackRegistry::IsEnabledForProject(std::string_view name, std::string_view project_dir) const {
  auto it = packs_.find(name);
  if (it == packs_.end()) return {false, 0};
  int count = 0;
  for (const PackSkill& s : it->second.Skills) {
    if (exists(base::JoinPath(copyFolder(project_dir, it->second, s), "SKILL.md"))) ++count;
  }
  return {count > 0, count};
}

}  // namespace rezaza::packs
