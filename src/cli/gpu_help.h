// The help texts of the `gpu` commands (gpu_help.cpp), kept apart from their actions.
#pragma once

#include <string>
#include <string_view>

#include "cli/tree.h"

namespace rezaza::cli {

struct GPUHelp {
  std::string long_help;
  std::string example;  // empty: none
};

// The long help and examples of `gpu` ("gpu") or of its child `name` ("launch", ...);
// empty texts for a name that is none of them. The tier table comes from gpu/tiers.h.
GPUHelp GPUHelpFor(std::string_view name, const GPULinks& links);

}  // namespace rezaza::cli
