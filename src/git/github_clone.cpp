#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/files.h"
#include "base/os_error.h"
#include "git/git_runner.h"
#include "git/github_service.h"

namespace rezaza::git::github {
namespace {

constexpr mode_t kCloneDirMode = 0755;

}  // namespace

base::Result<std::string> Service::CloneRepository(std::string_view clone_url, std::string_view owner,
                                                   std::string_view repo_name, std::optional<int> depth) {
  if (clone_url.empty()) return base::Errorf("clone URL is required");
  if (owner.empty()) return base::Errorf("owner is required");
  if (repo_name.empty()) return base::Errorf("repository name is required");

  const std::string parent = base::JoinPath(options_.projects_base_dir, owner);
  const std::string target = base::JoinPath(parent, repo_name);
  if (struct stat st{}; ::lstat(target.c_str(), &st) == 0) {
    return base::Errorf("repository already cloned at {}", target);
  }
  if (base::Status st = base::MkdirAll(parent, kCloneDirMode); !st.ok()) {
    return base::Wrap(st.error(), "failed to create directories");
  }
  // The target is made here, exclusively, before git runs: of two clones of one target only
  // one gets it, and the other neither runs git nor removes the winner's folder.
  if (::mkdir(target.c_str(), kCloneDirMode) != 0) {
    const int err = errno;
    if (err == EEXIST) return base::Errorf("repository already cloned at {}", target);
    return base::Wrap(base::PathError("mkdir", target, err), "failed to create directories");
  }

  std::vector<std::string> args = {"clone"};
  if (depth && *depth > 0) {
    args.emplace_back("--depth");
    args.push_back(std::to_string(*depth));
  }
  // "--" ends the options: a URL is never read as one.
  args.emplace_back("--");
  args.emplace_back(clone_url);
  args.push_back(target);
  RunResult run = RunGit({
      .args = std::move(args),
      .timeout = options_.clone_timeout,
      .streams = Streams::kCombined,
      // A repository that asks for a login fails at once instead of waiting on a terminal
      // nobody watches until the deadline.
      .extra_env = {"GIT_TERMINAL_PROMPT=0"},
  });
  if (run.status.ok()) return target;

  // Only the folder this call made goes; its parents stay.
  std::error_code ec;
  std::filesystem::remove_all(target, ec);
  if (run.started && !run.exited && base::IsDeadlineExceeded(run.status.error())) {
    return base::Errorf("git clone timed out after 15 minutes (repository may be too large)");
  }
  return base::Errorf("git clone failed: {}\nOutput: {}", run.status.error().message(), run.out);
}

}  // namespace rezaza::git::github
