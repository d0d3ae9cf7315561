// Where npm puts the commands of global packages for this user.
#pragma once

#include <functional>
#include <string>

namespace rezaza::installer {

// The global prefix npm installs into when it is set for this user ($NPM_CONFIG_PREFIX or
// $npm_config_prefix through `getenv`, when given, else a "prefix=" line of `home`/.npmrc;
// "~/" expanded); empty when npm uses its built-in prefix. Read without running npm.
std::string NpmGlobalPrefix(const std::function<std::string(const std::string&)>& getenv,
                            const std::string& home);

}  // namespace rezaza::installer
