// The program's command tree: `gpu` and its children, `cert` and `mcp-server` under the
// root `rezaza`, with the global flags --verbose/-v, --directory/-d and --yes/-y.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cli/command.h"

namespace rezaza::cli {

// The GPU provider's web pages that the `gpu` texts point to: where an API key is made
// (the `gpu` help) and where templates are made (the `gpu templates` help and its
// no-templates warning).
inline constexpr std::string_view kDefaultGPUProviderKeysURL = "https://www.runpod.io/console/user/settings";
inline constexpr std::string_view kDefaultGPUProviderTemplatesURL = "https://www.runpod.io/console/user/templates";

struct GPULinks {
  std::string keys_url{kDefaultGPUProviderKeysURL};
  std::string templates_url{kDefaultGPUProviderTemplatesURL};
};

std::unique_ptr<Command> NewRootCommand(const GPULinks& links = {});

// The `cert` command (its own file).
std::unique_ptr<Command> NewCertCommand();

// The `gpu` command and its ten children (gpu.cpp, with their texts in gpu_help.cpp).
std::unique_ptr<Command> NewGPUCommand(const GPULinks& links);

}  // namespace rezaza::cli
