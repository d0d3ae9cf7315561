/*
 * Turns a home folder and a working folder into the limits an agent session runs under. Lists of
 * protected paths are built first; the Claude settings document renders them as deny rules and,
 * when sandboxed, as a sandbox block, while the Codex profile renders them as a map from path to
 * access. Secrets are listed both as written and with links resolved, so that either spelling is
 * covered. Two further checks look at the project itself: which sandbox keys its settings files
 * carry, and whether a single tool call aims at its agent configuration.
 */
#include "policy/sandbox_settings.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace rezaza::server::agents {

namespace {

namespace fs = std::filesystem;
using ordered = nlohmann::ordered_json;

// Keys under "sandbox" through which a project could loosen a sandboxed session.
constexpr std::array<std::string_view, 13> kRefusedSandboxKeys = {
    "allowRead",           "allowWrite",          "allowedDomains",          "allowUnixSockets",
    "allowAllUnixSockets", "allowLocalBinding",   "allowMachLookup",         "enableWeakerNetworkIsolation",
    "enableWeakerNestedSandbox", "httpProxyPort", "socksProxyPort",          "disabled",
    "ignoreViolations",
};

// Paths are compared as strings further on, so each must have one spelling. lexically_normal keeps
// a trailing slash, which is dropped here: "/a/./b/" becomes "/a/b". The root stays "/", and an
// empty path becomes ".".
std::string cleanPath(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

// An absolute `rest` would replace `base` altogether, as the path operator defines it; callers
// pass relative parts only.
std::string join(const std::string& base, std::string_view rest) { return cleanPath(fs::path(base) / fs::path(rest)); }

// The path with every symbolic link resolved, or nothing when it does not resolve.
std::optional<std::string> resolveLinks(const std::string& path) {
  std::error_code ec;
  // canonical fails for a path that does not exist, so a secret file not yet created yields
  // nothing here and its callers keep the path as written.
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return cleanPath(resolved);
}

// Keeps the order of first appearance, so a hook script that is named twice or is already among
// the project paths is listed once.
void addUnique(std::vector<std::string>& out, const std::string& value) {
  if (std::find(out.begin(), out.end(), value) == out.end()) out.push_back(value);
}

}  // namespace

bool SandboxCredentialVariable(std::string_view name) {
  return std::find(kSandboxCredentialVariables.begin(), kSandboxCredentialVariables.end(), name) !=
         kSandboxCredentialVariables.end();
}

void StripSandboxCredentials(std::map<std::string, std::string>& env) {
  std::erase_if(env, [](const auto& entry) { return SandboxCredentialVariable(entry.first); });
}

void StripSandboxCredentials(std::vector<std::string>& env) {
  std::erase_if(env, [](const std::string& entry) {
    const auto eq = entry.find('=');
    // Without a "=" the position is npos and the whole entry is taken as the name, so a bare
    // "OPENAI_API_KEY" is removed too.
    return SandboxCredentialVariable(std::string_view(entry).substr(0, eq));
  });
}

// A relative path is taken against the process's current directory. Links are resolved only when
// the whole path exists; otherwise the absolute path is returned just cleaned lexically.
std::string cleanAbs(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  std::string out = cleanPath(abs);
  if (auto resolved = resolveLinks(out)) out = *resolved;
  return cleanPath(out);
}

// Compares element by element without touching the disk, so both paths should be in the same clean
// form. Against "/a/b", the path "/a/b/c" gives "c" and lies within, while "/a/bc" gives "../bc"
// and does not. An absolute path against a relative one gives an empty result, hence false.
bool pathWithin(const std::string& path, const std::string& folder) {
  if (path == folder) return true;
  const fs::path rel = fs::path(path).lexically_relative(folder);
  if (rel.empty()) return false;
  const std::string r = rel.string();
  if (r == ".") return false;
  return !r.starts_with("..");
}

// The written form always comes first. A path that is missing or involves no link gives one entry,
// so callers can loop over the result without a special case.
std::vector<std::string> withResolved(const std::string& path) {
  std::vector<std::string> out{path};
  if (auto resolved = resolveLinks(path); resolved && *resolved != path) out.push_back(*resolved);
  return out;
}

ProtectedPaths rezazaProtectedPaths(const std::string& home, const std::string& working_dir) {
  ProtectedPaths out;
  if (home.empty()) return out;
  const std::string claude = join(home, ".claude");
  const std::string config = join(claude, "rezaza");
  out.denied_dirs = {join(config, "certs"), join(config, "secrets")};
  out.denied_files = {join(config, ".secret"),
                      join(config, "rezaza.db"),
                      join(config, "rezaza.db-wal"),
                      join(config, "rezaza.db-shm"),
                      join(config, "mfa_encryption.key"),
                      join(config, "remote_access.json"),
                      join(claude, "connector_encryption.key"),
                      // The providers' environment script holds the chosen provider's key.
                      join(claude, "provider-env.sh"),
                      join(join(claude, "analytics"), ".secret"),
                      join(join(home, ".codex"), "auth.json"),
                      join(claude, ".credentials.json")};
  // An agent working inside the configuration folder (developing the program itself) keeps
  // its own folder writable; the secrets in it stay denied.
  const bool inside = !working_dir.empty() && pathWithin(cleanAbs(working_dir), cleanAbs(config));
  // Both sides went through cleanAbs, so a working folder reached by a link is still recognised.
  // With the home /home/u, working in /home/u/.claude/rezaza/src leaves this list empty, while
  // /home/u/p puts /home/u/.claude/rezaza in it.
  if (!inside) out.write_protected_dirs = {config};
  return out;
}

std::vector<std::string> sandboxWriteProtected(const std::string& home, const std::string& working_dir,
                                               const std::vector<std::string>& hook_scripts) {
  std::vector<std::string> out;
  if (!working_dir.empty()) {
    // The project paths are built on the resolved folder, so they name its real location even when
    // the session was started through a link.
    const std::string wd = cleanAbs(working_dir);
    for (std::string_view rel : {".mcp.json", ".git/hooks", ".git/config", ".claude/settings.json",
                                 ".claude/settings.local.json", ".claude/hooks"}) {
      out.push_back(join(wd, rel));
    }
    // The scripts that the folder's hooks run are as good as the hook entries themselves.
    for (const auto& script : hook_scripts) {
      if (script.empty()) continue;
      // Cleaning comes before the duplicate check, so "./run.sh" and "run.sh" count as the same
      // script.
      addUnique(out, fs::path(script).is_absolute() ? cleanPath(script) : join(wd, script));
    }
  }
  if (!home.empty()) {
    out.push_back(join(home, ".claude/settings.json"));
    out.push_back(join(home, ".claude/settings.local.json"));
    out.push_back(join(home, ".claude.json"));
  }
  return out;
}

std::vector<std::string> protectedDenyRules(const std::vector<std::string>& denied_dirs,
                                            const std::vector<std::string>& denied_files,
                                            const std::vector<std::string>& write_protected_dirs) {
  std::vector<std::string> rules;
  for (const auto& dir : denied_dirs) {
    for (const auto& form : withResolved(dir)) {
      rules.push_back(fmt::format("Read(/{}/**)", form));
      rules.push_back(fmt::format("Edit(/{}/**)", form));
    }
  }
  for (const auto& file : denied_files) {
    for (const auto& form : withResolved(file)) {
      rules.push_back(fmt::format("Read(/{})", form));
      rules.push_back(fmt::format("Edit(/{})", form));
    }
  }
  for (const auto& dir : write_protected_dirs) {
    // Only Edit is denied for these folders; reading them stays possible, unlike the denied groups
    // above.
    for (const auto& form : withResolved(dir)) rules.push_back(fmt::format("Edit(/{}/**)", form));
  }
  return rules;
}

std::string buildClaudeSessionSettings(const std::string& home, const std::string& working_dir, bool sandboxed,
                                       const std::vector<std::string>& allowlist,
                                       const std::vector<std::string>& hook_scripts) {
  const ProtectedPaths paths = rezazaProtectedPaths(home, working_dir);
  std::vector<std::string> deny = protectedDenyRules(paths.denied_dirs, paths.denied_files, paths.write_protected_dirs);
  ordered permissions = ordered::object();
  // An unsandboxed session gets the deny rules alone. Without a home there are none, and
  // "permissions" is written as an empty object.
  if (!sandboxed) {
    if (!deny.empty()) permissions["deny"] = deny;
    ordered doc = ordered::object();
    doc["permissions"] = std::move(permissions);
    return doc.dump();
  }
  const std::vector<std::string> protected_writes = sandboxWriteProtected(home, working_dir, hook_scripts);
  for (const auto& path : protected_writes) {
    deny.push_back(path.ends_with("/hooks") ? fmt::format("Edit(/{}/**)", path) : fmt::format("Edit(/{})", path));
  }
  // Assigned only now because the write-protected paths had to be appended first; the JSON value
  // takes a copy of the list.
  if (!deny.empty()) permissions["deny"] = deny;
  // A braced list of two plain strings becomes a JSON array; the library makes an object only when
  // each element is itself a pair beginning with a string.
  permissions["ask"] = {"WebFetch", "WebSearch"};

  std::vector<std::string> deny_read;
  for (const auto& group : {&paths.denied_dirs, &paths.denied_files}) {
    for (const auto& p : *group) {
      for (const auto& form : withResolved(p)) deny_read.push_back(form);
    }
  }
  std::vector<std::string> deny_write = protected_writes;
  deny_write.insert(deny_write.end(), paths.write_protected_dirs.begin(), paths.write_protected_dirs.end());

  ordered sandbox = ordered::object();
  sandbox["enabled"] = true;
  sandbox["failIfUnavailable"] = true;
  sandbox["autoAllowBashIfSandboxed"] = true;
  sandbox["allowUnsandboxedCommands"] = false;
  ordered network = ordered::object();
  // Created as an array before the loop, so an empty allowlist is written as [] instead of the key
  // being absent.
  network["allowedDomains"] = ordered::array();
  for (const auto& d : allowlist) network["allowedDomains"].push_back(d);
  network["strictAllowlist"] = true;
  sandbox["network"] = std::move(network);
  ordered filesystem = ordered::object();
  if (!deny_read.empty()) filesystem["denyRead"] = deny_read;
  if (!deny_write.empty()) filesystem["denyWrite"] = deny_write;
  sandbox["filesystem"] = std::move(filesystem);
  ordered vars = ordered::array();
  // Here each inner brace is a pair beginning with a string, so every variable gives an object
  // with the members "name" and "mode".
  for (auto name : kSandboxCredentialVariables) vars.push_back(ordered{{"name", name}, {"mode", "deny"}});
  ordered credentials = ordered::object();
  credentials["envVars"] = std::move(vars);
  sandbox["credentials"] = std::move(credentials);
  // The CLI reads the sandbox block beside "permissions", not inside it.
  ordered doc = ordered::object();
  doc["permissions"] = std::move(permissions);
  doc["sandbox"] = std::move(sandbox);
  return doc.dump();
}

void collectJSONKeys(std::string_view text, std::vector<std::string>& keys) {
  // With exceptions turned off, malformed text gives a discarded value, which is not an object, so
  // nothing is appended.
  const ordered value = ordered::parse(text, nullptr, false);
  if (!value.is_object()) return;
  // Depth first in the file's own key order.
  std::function<void(const ordered&)> walk = [&](const ordered& object) {
    // A key comes before the keys nested under it: {"network":{"a":1},"b":2} appends network, a,
    // b. Arrays are not entered, so objects inside them add no keys.
    for (const auto& [key, child] : object.items()) {
      keys.push_back(key);
      if (child.is_object()) walk(child);
    }
  };
  walk(value);
}

std::vector<std::string> projectSandboxOverrides(const std::string& working_dir) {
  std::vector<std::string> out;
  if (working_dir.empty()) return out;
  for (std::string_view name : {"settings.json", "settings.local.json"}) {
    std::ifstream in(fs::path(working_dir) / ".claude" / name, std::ios::binary);
    // A settings file that cannot be opened is skipped, as is one that does not parse to an object
    // or has no "sandbox" key; the other file is still examined.
    if (!in) continue;
    std::stringstream text;
    text << in.rdbuf();
    const ordered doc = ordered::parse(text.str(), nullptr, false);
    if (!doc.is_object()) continue;
    auto sandbox = doc.find("sandbox");
    if (sandbox == doc.end()) continue;
    std::vector<std::string> keys;
    collectJSONKeys(sandbox->dump(), keys);
    for (const auto& key : keys) {
      // Keys are matched by name at any depth, so "allowedDomains" is found inside "network" as
      // well as directly under "sandbox".
      if (std::find(kRefusedSandboxKeys.begin(), kRefusedSandboxKeys.end(), key) == kRefusedSandboxKeys.end()) continue;
      // The ellipsis stands for the levels between, since only the key's own name is known here. A
      // key set in both files gives two lines.
      out.push_back(fmt::format(".claude/{}: sandbox \u2026{}", name, key));
    }
  }
  return out;
}

nlohmann::ordered_json codexSandboxConfig(const std::string& home, const std::string& working_dir) {
  const ProtectedPaths paths = rezazaProtectedPaths(home, working_dir);
  ordered filesystem = ordered::object();
  for (const auto& p : sandboxWriteProtected(home, working_dir, {})) filesystem[p] = "read";
  for (const auto& dir : paths.write_protected_dirs) {
    for (const auto& form : withResolved(dir)) filesystem[form] = "read";
  }
  // Must come after the "read" entries: assigning to an existing key overwrites it, so a path in
  // both groups ends up as "deny".
  for (const auto& group : {&paths.denied_dirs, &paths.denied_files}) {
    for (const auto& p : *group) {
      for (const auto& form : withResolved(p)) filesystem[form] = "deny";
    }
  }
  ordered profile = ordered::object();
  profile["extends"] = ":workspace";
  profile["filesystem"] = std::move(filesystem);
  profile["network"] = ordered{{"enabled", false}};
  ordered out = ordered::object();
  out["default_permissions"] = "rezaza_sandboxed";
  // The dot is part of one flat key, not a nested object, and the part after it must match the
  // name given in "default_permissions".
  out["permissions.rezaza_sandboxed"] = std::move(profile);
  return out;
}

}  // namespace rezaza::server::agents

namespace rezaza::server::agents {

bool TouchesAgentConfiguration(std::string_view tool_name, const nlohmann::ordered_json& input,
                               const std::string& working_dir) {
  if (working_dir.empty() || !input.is_object()) return false;
  const char* key = nullptr;
  if (tool_name == "Edit" || tool_name == "MultiEdit" || tool_name == "Write") {
    key = "file_path";
  } else if (tool_name == "NotebookEdit") {
    key = "notebook_path";
  } else {
    return false;
  }
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return false;
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(fs::absolute(working_dir, ec), ec);
  if (ec) return false;
  fs::path target(it->get<std::string>());
  // A relative target is taken against the session folder, not against this process's current
  // directory.
  if (target.is_relative()) target = folder / target;
  // Links are resolved as far as the path exists, so a link into the configuration counts.
  const fs::path resolved = fs::weakly_canonical(target, ec);
  if (ec) return false;
  const std::string rel = resolved.lexically_relative(folder).generic_string();
  // A result beginning with ".." lies outside the session folder. The folder itself gives ".",
  // which passes here but matches none of the names below.
  if (rel.empty() || rel.starts_with("..")) return false;
  if (rel == ".mcp.json" || rel == ".claude/hooks" || rel.starts_with(".claude/hooks/")) return true;
  // 8 is the length of ".claude/", so no further slash may follow: ".claude/settings.local.json"
  // goes on to the name check, ".claude/x/settings.json" does not.
  if (rel.starts_with(".claude/") && rel.find('/', 8) == std::string::npos) {
    const std::string_view name = std::string_view(rel).substr(8);
    return name.starts_with("settings") && name.ends_with(".json");
  }
  return false;
}

}  // namespace rezaza::server::agents
