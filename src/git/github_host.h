// The host of GitHub remotes and web addresses: one process-wide setting, the public host
// unless the program (or a test) sets another.
//
// Threads: safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace rezaza::git {

inline constexpr std::string_view kDefaultGitHubHost = "github.com";

// The host name ("github.com" unless set).
std::string GitHubHost();
// Sets the host name; an empty one puts back the default.
void SetGitHubHost(std::string_view host);

}  // namespace rezaza::git
