/*
 * Holds one host name for the whole process behind a mutex; readers get a copy made under the
 * lock, so a later change never alters a string already handed out.
 */
#include "git/github_host.h"

#include <mutex>

namespace rezaza::git {

namespace {

struct HostSetting {
  std::mutex mu;  // Guards host.
  std::string host{kDefaultGitHubHost};
};

HostSetting& setting() {
  static HostSetting* s = new HostSetting();  // process-wide, never destroyed
  return *s;
}

}  // namespace

std::string GitHubHost() {
  HostSetting& s = setting();
  std::lock_guard lock(s.mu);
  return s.host;
}

void SetGitHubHost(std::string_view host) {
  HostSetting& s = setting();
  std::lock_guard lock(s.mu);
  s.host = host.empty() ? std::string(kDefaultGitHubHost) : std::string(host);
}

}  // namespace rezaza::git
