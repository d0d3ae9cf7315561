// The GitHub routes under "/api": repository search, trending repositories, and cloning a
// repository as a new project (with its tool-server registration `.mcp.json`). Search and
// trending go through one git::github::Service, so its trending cache serves every request.
//
// Threads: any number of requests may run at once; the only shared state is the service's
// trending cache, under the service's lock. A clone holds its request until git is done (up
// to the clone limit).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "git/github_service.h"
#include "platform/http/ctx.h"
#include "platform/http/router.h"

namespace rezaza::database {
class Repository;
}

namespace rezaza::server::handlers {

// The action text of cloning: it writes under any folder the request names and registers
// a project.
inline constexpr std::string_view kCloneRepositoryAction = "Cloning a repository";

struct GitHandlerOptions {
  // The project store; null: a clone records no project.
  database::Repository* repo = nullptr;
  // The service's settings; its `projects_base_dir` is the default clone folder, and when
  // empty $HOME/.claude/projects. Its `print` also takes the handler's warnings.
  git::github::ServiceOptions service;
};

class GitHandler {
 public:
  explicit GitHandler(GitHandlerOptions options);

  // GET /git/search?q=&page=1&per_page=30&sort=stars&order=desc: 200 {"total_count",
  // "results": [SearchResult...] ([] when none), "page", "per_page"} where page and per_page
  // repeat the request's integers (a non-integer page is 1, per_page 30) before the service
  // corrects them. 400 "q (query) parameter is required"; 500 "Failed to search GitHub: %v".
  base::Status HandleSearchGitHubRepositories(platform::http::Ctx& c);
  // GET /git/trending?language=&days=7&page=1&per_page=30 (days not an integer or below 1:
  // 7): the same answer; 500 "Failed to fetch trending repositories: %v".
  base::Status HandleTrendingRepositories(platform::http::Ctx& c);
  // POST /git/clone with {"clone_url", "owner", "repo_name", "full_name", "description",
  // "html_url", "stars", "language", "depth", "custom_path"}. 400, checked in this order:
  // "Invalid request body", "clone_url, owner, and repo_name are required", "Invalid clone
  // URL", "Only HTTPS clone URLs are allowed", "Clone URL must not target localhost", "Clone
  // URL must not target private or loopback addresses", "Invalid owner name", "Invalid
  // repository name", "Invalid custom path" (names holding "..", "/", "\" or a control
  // character; a custom path holding ".." or a control character). 500 "Failed to create
  // projects directory: %v", "Failed to clone repository: %v". Then the project row and
  // `.mcp.json` (a failure of either is a printed warning) and 200 {"success": true,
  // "message": "Repository cloned successfully", "path", "owner", "repo"}.
  base::Status HandleCloneRepository(platform::http::Ctx& c);

  git::github::Service& service() { return *service_; }

 private:
  void print(std::string_view line) const;

  database::Repository* const repo_;
  git::github::ServiceOptions service_options_;
  std::unique_ptr<git::github::Service> service_;
};

// {"clone_url", "full_name", "html_url", "language", "owner", "stars"} in that order, with
// no white space ("{}" when it cannot be written).
std::string marshalProjectSettings(std::string_view clone_url, std::string_view full_name,
                                   std::string_view html_url, std::string_view language, std::string_view owner,
                                   std::int64_t stars);

// The three routes on the "/api" group; the clone takes a signed-in user
// (kCloneRepositoryAction). `handler` must outlive the router.
void RegisterGit(platform::http::RouteGroup& api, GitHandler& handler);

}  // namespace rezaza::server::handlers
