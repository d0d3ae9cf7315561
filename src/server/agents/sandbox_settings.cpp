#include "server/agents/sandbox_settings.h"

#include <algorithm>

namespace rezaza::server::agents {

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
    return SandboxCredentialVariable(std::string_view(entry).substr(0, eq));
  });
}

}  // namespace rezaza::server::agents
