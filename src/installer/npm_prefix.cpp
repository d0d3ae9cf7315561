/*
 * Works out the user's own npm prefix from the environment first and the .npmrc file second,
 * without starting a process.
 */
#include "installer/npm_prefix.h"

#include <string_view>

#include "base/files.h"
#include "installer/text.h"

namespace rezaza::installer {

std::string NpmGlobalPrefix(const std::function<std::string(const std::string&)>& getenv,
                            const std::string& home) {
  auto expand = [&](std::string_view p) -> std::string {
    p = TrimSpace(p);
    // With `home` "/home/u", "~/.npm-global" becomes a path below "/home/u"; without a home the
    // tilde stays as it is.
    if (p.starts_with("~/") && !home.empty()) return base::JoinPath(home, p.substr(2));
    return std::string(p);
  };
  if (getenv) {
    for (const char* name : {"NPM_CONFIG_PREFIX", "npm_config_prefix"}) {
      // The first variable that is not empty wins, and .npmrc is then not read.
      if (std::string v = getenv(name); !v.empty()) return expand(v);
    }
  }
  if (home.empty()) return "";
  auto npmrc = base::ReadFile(base::JoinPath(home, ".npmrc"));
  if (!npmrc) return "";
  std::string_view rest = *npmrc;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const std::size_t eq = line.find('=');
    // The whole trimmed key must match, so "; prefix=/x" and "prefix-extra=/x" are passed over.
    // The first match ends the search.
    if (eq == std::string_view::npos || TrimSpace(line.substr(0, eq)) != "prefix") continue;
    return expand(line.substr(eq + 1));
  }
  return "";
}

}  // namespace rezaza::installer
