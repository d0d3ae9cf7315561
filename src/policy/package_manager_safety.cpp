// The checkers of the node package managers (npm, npx, pnpm, yarn): options and
// subcommands that run a command or package, load other config or code, store config
// that later runs code, or run another folder's project.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "policy/command_option_safety.h"

namespace rezaza::server::agents::internal {
namespace {

// What a package manager's subcommands do beyond running the project's own scripts.
struct PackageManagerSubcommands {
  std::string_view tool;
  std::span<const std::string_view> runners;   // run a command or package
  std::span<const std::string_view> creators;  // run the package named next ("init vite")
  std::span<const std::string_view> configs;   // write config unless the action reads
  std::span<const std::string_view> setters;   // always write config
};

// The reason the subcommand of a package-manager command line runs a command or writes
// config that can run code ("script-shell", "yarnPath"), or "". The subcommand is the
// first word not beginning with "-"; while such a word directly follows an option written
// without "=", which may have taken it as its value ("npm --loglevel info exec x"), the
// next such word is tested too.
std::string packageManagerSubcommandReason(const PackageManagerSubcommands& pm, CommandWords args) {
  static constexpr std::array<std::string_view, 3> kConfigReads = {"get", "list", "ls"};
  const CommandWords words = wordsBeforeDashDash(args);
  bool after_option = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.starts_with('-')) {
      after_option = w.find('=') == std::string::npos;
      continue;
    }
    const std::string prefix = std::string(pm.tool) + " " + w;
    if (isWordIn(pm.runners, w)) return prefix + " runs a command";
    if (isWordIn(pm.creators, w) &&
        std::any_of(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end(),
                    [](const std::string& rest) { return !rest.starts_with('-'); })) {
      return prefix + " runs a command";
    }
    if (isWordIn(pm.setters, w) ||
        (isWordIn(pm.configs, w) && i + 1 < words.size() && !isWordIn(kConfigReads, words[i + 1]))) {
      return prefix + " writes config that can run code";
    }
    if (!after_option) break;
    after_option = false;
  }
  return "";
}

// The option among `options` (long ones also shortened) or `short_options` (exactly) that
// makes the tool run the scripts of a project in another folder, as "make -C" runs other
// recipes: "npm test --prefix /tmp/x" runs the test script of /tmp/x/package.json.
std::string otherProjectReason(std::string_view tool, CommandWords args, std::span<const std::string_view> options,
                               std::span<const std::string_view> short_options) {
  for (const std::string& w : wordsBeforeDashDash(args)) {
    const bool named = isWordIn(short_options, w) ||
                       std::any_of(options.begin(), options.end(),
                                   [&](std::string_view opt) { return namesLongOption(w, opt); });
    if (named) return std::string(tool) + " " + w + " runs another project's scripts";
  }
  return "";
}

constexpr std::array<std::string_view, 3> kNpmRunners = {"exec", "x", "explore"};
constexpr std::array<std::string_view, 3> kNpmCreators = {"init", "create", "innit"};
constexpr std::array<std::string_view, 2> kNpmConfigs = {"config", "c"};
constexpr std::array<std::string_view, 1> kNpmSetters = {"set"};
constexpr std::array<std::string_view, 3> kPnpmRunners = {"exec", "dlx", "x"};
constexpr std::array<std::string_view, 1> kCreate = {"create"};
constexpr std::array<std::string_view, 1> kConfig = {"config"};
constexpr std::array<std::string_view, 3> kYarnRunners = {"exec", "dlx", "node"};

// Real npm options that are prefixes of options the npm checkers refuse.
constexpr std::array<std::string_view, 2> kNpmExactOptions = {"--global", "--ca"};

}  // namespace

std::string npmCodeExecOption(CommandWords args) {
  static constexpr std::array<std::string_view, 7> kOptions = {
      "--call",         "--script-shell", "--node-options", "--userconfig",
      "--globalconfig", "--init-module",  "--onload-script"};
  const CommandWords options = wordsBeforeDashDash(args);
  for (const std::string& w : options) {
    for (std::string_view opt : kOptions) {
      if (namesLongOption(w, opt, kNpmExactOptions)) return "npm " + w + " runs or loads other code";
    }
  }
  for (const std::string& w : options) {
    if (w == "-c") return "npm -c runs a command";
  }
  if (std::string reason = packageManagerSubcommandReason({"npm", kNpmRunners, kNpmCreators, kNpmConfigs, kNpmSetters}, args);
      !reason.empty()) {
    return reason;
  }
  static constexpr std::array<std::string_view, 1> kOtherProject = {"--prefix"};
  static constexpr std::array<std::string_view, 1> kOtherProjectShort = {"-C"};
  return otherProjectReason("npm", args, kOtherProject, kOtherProjectShort);
}

std::string npxCodeExecOption(CommandWords args) {
  static constexpr std::array<std::string_view, 6> kOptions = {
      "--call", "--package", "--script-shell", "--node-options", "--userconfig", "--globalconfig"};
  for (const std::string& w : wordsBeforeDashDash(args)) {
    for (std::string_view opt : kOptions) {
      if (namesLongOption(w, opt, kNpmExactOptions)) return "npx " + w + " runs or loads other code";
    }
  }
  for (const std::string& w : args) {
    if (w == "-c" || w == "-p") return "npx " + w + " runs another command or package";
    // Saying yes to the install prompt fetches and runs any package, as "npm exec" does.
    if (w == "-y" || namesLongOption(w, "--yes")) return "npx " + w + " installs and runs a package";
    if (!w.starts_with('-')) break;
  }
  return "";
}

std::string pnpmCodeExecOption(CommandWords args) {
  if (std::string reason = packageManagerSubcommandReason({"pnpm", kPnpmRunners, kCreate, kConfig, {}}, args);
      !reason.empty()) {
    return reason;
  }
  static constexpr std::array<std::string_view, 3> kOptions = {"--config", "--script-shell",
                                                               "--node-options"};
  for (const std::string& w : wordsBeforeDashDash(args)) {
    for (std::string_view opt : kOptions) {
      if (namesLongOption(w, opt)) return "pnpm " + w + " loads other config or code";
    }
  }
  for (const std::string& w : args) {
    if (w.starts_with("--config.")) return "pnpm --config.* sets config that can run code";
  }
  static constexpr std::array<std::string_view, 1> kOtherProject = {"--dir"};
  static constexpr std::array<std::string_view, 1> kOtherProjectShort = {"-C"};
  return otherProjectReason("pnpm", args, kOtherProject, kOtherProjectShort);
}

std::string yarnCodeExecOption(CommandWords args) {
  if (std::string reason = packageManagerSubcommandReason({"yarn", kYarnRunners, kCreate, kConfig, {}}, args);
      !reason.empty()) {
    return reason;
  }
  static constexpr std::array<std::string_view, 1> kOtherProject = {"--cwd"};
  return otherProjectReason("yarn", args, kOtherProject, {});
}

}  // namespace rezaza::server::agents::internal
