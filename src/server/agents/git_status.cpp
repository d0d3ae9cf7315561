/*
 * Runs git as a child process and turns its output into a status value and then into JSON.
 * GetGitStatus makes two runs: rev-parse finds the folders and shows whether this is a repository,
 * status lists the branch and the changes. ParsePorcelainV2 reads the second output and has
 * classify sort the entries. The parser works on text alone and starts no process, and calls share
 * no state.
 */
#include "server/agents/git_status.h"

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/run_capture.h"

namespace rezaza::server::agents {

namespace {

// Status output beyond this is refused: a tree with that much change is not shown.
constexpr std::size_t kMaxStatusBytes = 16 * 1024 * 1024;

// When the run itself fails, both texts are empty and status holds that error. Otherwise status
// comes from run->Check() and the texts are kept, so git's own message can be reported.
struct GitOutput {
  std::string out;
  std::string err;
  base::Status status;
};

// Runs git in `folder` under kGitStatusTimeout. Optional locks are off: a status read
// every few seconds must not take the index lock away from the user's own git.
GitOutput runGit(std::string_view folder, std::vector<std::string> args) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kGitStatusTimeout);
  // These are options of git itself and must stand before the subcommand, which is the first
  // element of args.
  std::vector<std::string> full = {"--no-optional-locks", "-C", std::string(folder)};
  full.insert(full.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  auto run = base::RunCapture(ctx,
                              {.path = "git",
                               .args = std::move(full),
                               .stdout_mode = base::Stdio::kPipe,
                               .stderr_mode = base::Stdio::kPipe,
                               .group = base::ProcessGroup::kNew},
                              {.max_bytes = kMaxStatusBytes});
  cancel();
  if (!run) return {"", "", run.error()};
  return {std::move(run->stdout_text), std::move(run->stderr_text), run->Check()};
}

// Drops empty lines and a trailing carriage return: "a\r\n\nb" gives "a" and "b". After a final
// newline the loop runs once more on an empty rest, which is dropped too.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) out.emplace_back(line);
    start = end + 1;
  }
  return out;
}

// The n-th space-separated field of an entry and everything after it (the path, which may
// hold spaces).
std::string_view afterFields(std::string_view entry, int fields) {
  // Skips one space per field. With fields = 8, "1 M. N... 100644 100644 100644 h1 h2 my file.txt"
  // gives "my file.txt"; an entry with too few spaces gives an empty view.
  std::size_t pos = 0;
  for (int i = 0; i < fields; ++i) {
    pos = entry.find(' ', pos);
    if (pos == std::string_view::npos) return {};
    ++pos;
  }
  return entry.substr(pos);
}

// The index column is looked at first, so a path goes into one list at most: "MM" counts as staged
// only, ".M" as modified and ".D" as deleted. A staged deletion "D." is listed under Staged with "
// (deleted)" after its path.
void classify(GitStatusData& s, char index, char tree, std::string path) {
  if (index == 'A' || index == 'M' || index == 'R') {
    s.Staged.push_back(std::move(path));
  } else if (index == 'D') {
    s.Staged.push_back(path + " (deleted)");
  } else if (tree == 'M') {
    s.Modified.push_back(std::move(path));
  } else if (tree == 'D') {
    s.Deleted.push_back(std::move(path));
  }
}

}  // namespace

// An empty folder would make git look at this process's own folder.
bool IsGitRepository(std::string_view folder) {
  if (folder.empty()) return false;
  return runGit(folder, {"rev-parse", "--is-inside-work-tree"}).status.ok();
}

GitStatusData ParsePorcelainV2(std::string_view output) {
  GitStatusData s;
  // Kept aside until the loop ends, because the branch text depends on both.
  std::string head, oid;
  std::size_t pos = 0;
  while (pos < output.size()) {
    std::size_t end = output.find('\0', pos);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view entry = output.substr(pos, end - pos);
    pos = end + 1;
    if (entry.starts_with("# branch.head ")) {
      // The offsets 14, 13 and 12 in these branches are the lengths of the prefixes just matched
      // and must change with them.
      head = std::string(entry.substr(14));
    } else if (entry.starts_with("# branch.oid ")) {
      oid = std::string(entry.substr(13));
    } else if (entry.starts_with("# branch.ab ")) {
      const std::string_view ab = entry.substr(12);  // "+A -B"
      const std::size_t space = ab.find(' ');
      // For "+2 -3" the space is at 2, so "2" becomes Ahead and "3", past the minus sign, Behind.
      // Git leaves this line out when the branch has no upstream, and both then stay 0.
      if (space != std::string_view::npos && ab.size() > 1 && ab[0] == '+' && space + 1 < ab.size()) {
        s.Ahead = std::strtoll(std::string(ab.substr(1, space - 1)).c_str(), nullptr, 10);
        s.Behind = std::strtoll(std::string(ab.substr(space + 2)).c_str(), nullptr, 10);
      }
    } else if (entry.size() > 4 && entry[0] == '1' && entry[1] == ' ') {
      classify(s, entry[2], entry[3], std::string(afterFields(entry, 8)));
    } else if (entry.size() > 4 && entry[0] == '2' && entry[1] == ' ') {
      // Entries of type 2 have a score such as R100 before the path, hence nine fields instead of
      // eight.
      classify(s, entry[2], entry[3], std::string(afterFields(entry, 9)));
      // The original path of a rename or copy follows as a field of its own.
      end = output.find('\0', pos);
      // Left in place, an original path such as "? notes" would be read as an untracked file.
      pos = end == std::string_view::npos ? output.size() : end + 1;
    } else if (entry.starts_with("? ")) {
      s.Untracked.emplace_back(entry.substr(2));
    }
    // Unmerged ("u") and ignored ("!") entries are listed nowhere.
  }
  // Git writes "(detached)" in place of a branch name and "(initial)" in place of a commit id
  // before the first commit, so a new repository on main reads "No commits yet on main".
  if (head == "(detached)") {
    s.Branch = "HEAD (no branch)";
  } else if (oid == "(initial)") {
    s.Branch = "No commits yet on " + head;
  } else {
    s.Branch = head;
  }
  s.Clean = s.Staged.empty() && s.Modified.empty() && s.Untracked.empty() && s.Deleted.empty();
  return s;
}

base::Result<GitStatusData> GetGitStatus(std::string_view folder) {
  if (folder.empty()) return base::Error("not a git repository");
  // The three answers come one per line in the order asked. The path format applies to the options
  // after it, so it stands first; the two git folders can then be compared as text.
  GitOutput where = runGit(folder, {"rev-parse", "--path-format=absolute", "--show-toplevel", "--absolute-git-dir",
                                    "--git-common-dir"});
  if (!where.status.ok()) return base::Error("not a git repository");
  GitOutput run = runGit(folder, {"status", "--porcelain=v2", "--branch", "-z"});
  if (!run.status.ok()) {
    // The first line git wrote to standard error becomes the cause; if it wrote none, the error of
    // the run itself is used.
    std::vector<std::string> err = splitLines(run.err);
    base::Error cause = err.empty() ? run.status.error() : base::Error(err.front());
    return base::Wrap(cause, "failed to get git status");
  }
  GitStatusData s = ParsePorcelainV2(run.out);
  // The top level; a linked worktree has a git folder of its own apart from the common one.
  const std::vector<std::string> lines = splitLines(where.out);
  // A linked worktree may give "/w/fix", "/w/main/.git/worktrees/fix" and "/w/main/.git"; the last
  // two differ. In the main tree they are equal. With any other number of lines the workspace
  // fields keep their defaults.
  if (lines.size() == 3) {
    s.WorkingDirectory = lines[0];
    if (lines[1] != lines[2]) {
      s.WorktreePath = lines[0];
      s.IsWorktree = true;
    }
  }
  return s;
}

base::json::Value GitStatusJSON(const GitStatusData& s) {
  base::json::Value v = base::json::Value::object();
  v["working_directory"] = s.WorkingDirectory;
  v["worktree_path"] = s.WorktreePath;
  v["branch"] = s.Branch;
  v["ahead"] = s.Ahead;
  v["behind"] = s.Behind;
  v["staged"] = s.Staged;
  v["modified"] = s.Modified;
  v["untracked"] = s.Untracked;
  v["deleted"] = s.Deleted;
  v["clean"] = s.Clean;
  // The keys from here on are left out when there is nothing to report, so readers must accept
  // their absence. GetGitStatus does not set PullRequest, SourceBranch or BranchFiles; they appear
  // only if a caller has filled them in.
  if (s.PullRequest.has_value()) v["pr"] = s.PullRequest.get();
  if (s.IsWorktree) v["is_worktree"] = true;
  if (!s.SourceBranch.empty()) v["source_branch"] = s.SourceBranch;
  if (s.BranchFiles.has_value() && !s.BranchFiles.get().empty()) v["branch_files"] = s.BranchFiles.get();
  return v;
}

}  // namespace rezaza::server::agents
