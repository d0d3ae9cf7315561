// JSON forms of the git records the session view shows.
#include "base/json_codec.h"
#include "git/git_worktree.h"
#include "git/session_git.h"

namespace rezaza::server::agents {

namespace json = base::json;

void to_json(json::Value& j, const BranchFileChange& change) {
  // Assigning a fresh object first discards whatever the value held before, so no key of an
  // earlier use can linger beside the ones put here.
  j = json::Value::object();
  json::Put(j, "path", change.Path);
  json::Put(j, "status", change.Status);
}

void to_json(json::Value& j, const GitHubPRInfo& pr) {
  j = json::Value::object();
  json::Put(j, "number", pr.Number);
  json::Put(j, "title", pr.Title);
  json::Put(j, "url", pr.URL);
  json::Put(j, "state", pr.State);
}

void to_json(json::Value& j, const GitStatusData& s) {
  j = json::Value::object();
  json::Put(j, "working_directory", s.WorkingDirectory);
  json::Put(j, "worktree_path", s.WorktreePath);
  json::Put(j, "branch", s.Branch);
  json::Put(j, "ahead", s.Ahead);
  json::Put(j, "behind", s.Behind);
  // The four lists are arrays even when empty.
  j["staged"] = json::Value(s.Staged);
  j["modified"] = json::Value(s.Modified);
  j["untracked"] = json::Value(s.Untracked);
  j["deleted"] = json::Value(s.Deleted);
  // Clean is copied from the record and not worked out from the four lists here;
  // parseGitStatusOutput sets it when all four are empty.
  json::Put(j, "clean", s.Clean);
  if (s.PR) j["pr"] = json::Value(*s.PR);
  // This key is written only as true, so a reader has to take its absence as false. In the same
  // way a missing "pr" means that the record carries no pull request.
  if (s.IsWorktree) json::Put(j, "is_worktree", true);
  json::PutOmitEmpty(j, "source_branch", s.SourceBranch);
  if (!s.BranchFiles.empty()) json::Put(j, "branch_files", s.BranchFiles);
}

// The counts under "stats" come straight from the record and are not summed from the files. Note
// the spelling "filesChanged", where the status record's keys use underscores; readers match these
// names exactly.
void to_json(json::Value& j, const GitDiffData& diff) {
  j = json::Value::object();
  json::Value stats = json::Value::object();
  json::Put(stats, "filesChanged", diff.FilesChanged);
  json::Put(stats, "additions", diff.Additions);
  json::Put(stats, "deletions", diff.Deletions);
  j["stats"] = std::move(stats);
  json::Value files = json::Value::array();
  for (const GitDiffFile& f : diff.Files) {
    json::Value file = json::Value::object();
    json::Put(file, "path", f.Path);
    json::Put(file, "status", f.Status);
    json::Put(file, "additions", f.Additions);
    json::Put(file, "deletions", f.Deletions);
    json::Put(file, "diff", f.Diff);
    files.push_back(std::move(file));
  }
  // Because the value starts out as an array, a diff without files still gives "files" as an empty
  // array.
  j["files"] = std::move(files);
}

void to_json(json::Value& j, const WorktreeInfo& info) {
  j = json::Value::object();
  json::Put(j, "path", info.Path);
  json::Put(j, "branch", info.Branch);
  json::Put(j, "head", info.HEAD);
  json::Put(j, "is_main", info.IsMain);
  json::Put(j, "is_bare", info.IsBare);
  json::Put(j, "locked", info.Locked);
  json::Put(j, "prunable", info.Prunable);
}

}  // namespace rezaza::server::agents
