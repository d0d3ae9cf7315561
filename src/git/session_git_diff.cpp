// Diffs of a session's working tree or branch, the files a branch changed, revision checks,
// and the git runner these and the status share.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/fd_io.h"
#include "base/go_format.h"
#include "base/unique_fd.h"
#include "git/git_path.h"
#include "git/git_runner.h"
#include "git/session_git.h"
#include "git/session_git_run.h"

namespace rezaza::server::agents {


namespace {

using internal::SplitLines;
using internal::TrimSpace;

struct GitOutput {
  std::string out;
  base::Status status;
};

GitOutput RunGit(std::string_view folder, std::vector<std::string> args) {
  auto run = git::RunGit({.dir = std::string(folder), .args = std::move(args)});
  return {std::move(run.out), std::move(run.status)};
}

// An untracked file larger than this gets no synthesised diff.
constexpr std::size_t kNewFileDiffMaxBytes = 8u << 20;

// The fields of one "--name-status" line: the status letters, then one or two paths. Git
// separates them by tabs and quotes a path holding a quote, a backslash or a control
// character, so a path with blanks stays whole and a quoted one is read as its name.
std::vector<std::string> fields(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    const std::string_view field = line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
    if (out.empty()) {
      out.emplace_back(TrimSpace(field));
    } else {
      out.push_back(git::UnquoteGitPath(field));
    }
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (out.size() == 1 && out[0].empty()) out.clear();
  return out;
}

// The name-status letter as a word; a rename takes its new path.
BranchFileChange nameStatus(const std::vector<std::string>& f) {
  BranchFileChange c{.Path = f[1], .Status = "modified"};
  switch (f[0].empty() ? ' ' : f[0][0]) {
    case 'A': c.Status = "added"; break;
    case 'D': c.Status = "deleted"; break;
    case 'R':
      c.Status = "renamed";
      if (f.size() > 2) c.Path = f[2];
      break;
    default: break;
  }
  return c;
}

void countLines(GitDiffFile& file) {
  for (const std::string& line : SplitLines(file.Diff)) {
    if (line.starts_with("+") && !line.starts_with("+++")) ++file.Additions;
    if (line.starts_with("-") && !line.starts_with("---")) ++file.Deletions;
  }
}

// An untracked path as it stands in the tree, looked at without following any link: a link
// is its target text, never the file it points to (a link to a key outside the tree must
// not put the key into the diff view).
struct TreeEntry {
  enum class Kind { kNone, kFile, kLink } kind = Kind::kNone;
  std::string content;  // the file's bytes, or the link's target
};

// Opens each folder of `path` below `folder` without following a link; -1 when one is a
// link, missing or no folder. `name` receives the last element.
base::UniqueFd openParentNoFollow(std::string_view folder, std::string_view path, std::string& name) {
  base::UniqueFd dir(::open(std::string(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::size_t start = 0;
  while (dir) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      name = std::string(path.substr(start));
      return dir;
    }
    const std::string part(path.substr(start, slash - start));
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return base::UniqueFd();
    dir.Reset(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return dir;
}

// At most `max_bytes` of the entry; kNone when it is missing, a folder, neither a regular
// file nor a link, larger than that, or unreadable.
TreeEntry readTreeEntry(std::string_view folder, std::string_view path, std::size_t max_bytes) {
  std::string name;
  base::UniqueFd dir = openParentNoFollow(folder, path, name);
  if (!dir || name.empty() || name == "." || name == "..") return {};
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  if (S_ISLNK(st.st_mode)) {
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(dir.get(), name.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return {};
    target.resize(static_cast<std::size_t>(n));
    return {TreeEntry::Kind::kLink, std::move(target)};
  }
  // O_NONBLOCK: a FIFO put in the file's place must not hold the diff; it is refused below.
  base::UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) > max_bytes) {
    return {};
  }
  std::string content;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = base::ReadRetrying(fd.get(), buf, sizeof buf);
    if (n < 0) return {};
    if (n == 0) break;
    if (content.size() + static_cast<std::size_t>(n) > max_bytes) return {};  // grew while read
    content.append(buf, static_cast<std::size_t>(n));
  }
  return {TreeEntry::Kind::kFile, std::move(content)};
}

// A path of the tree that exists and is no folder (a link counts as itself).
bool existsAsNonFolder(std::string_view folder, const std::string& path) {
  std::string name;
  base::UniqueFd dir = openParentNoFollow(folder, path, name);
  struct stat st {};
  return dir && !name.empty() && ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         !S_ISDIR(st.st_mode);
}

// A new-file diff of the entry as git would record it: a file's lines (mode 100644) or a
// link's target as its one line (mode 120000); false when it cannot be read.
bool synthesiseNewFile(std::string_view folder, const std::string& path, GitDiffFile& file) {
  TreeEntry entry = readTreeEntry(folder, path, kNewFileDiffMaxBytes);
  if (entry.kind == TreeEntry::Kind::kNone) return false;
  // Every "\n" ends a line, so a final newline leaves an empty last line, which counts.
  std::vector<std::string_view> lines;
  const std::string_view content = entry.content;
  if (entry.kind == TreeEntry::Kind::kLink) {
    lines.push_back(content);
  } else {
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = content.find('\n', start);
      if (end == std::string_view::npos) {
        lines.push_back(content.substr(start));
        break;
      }
      lines.push_back(content.substr(start, end - start));
      start = end + 1;
    }
  }
  const std::string_view mode = entry.kind == TreeEntry::Kind::kLink ? "120000" : "100644";
  std::string diff = fmt::format("diff --git a/{0} b/{0}\nnew file mode {2}\n--- /dev/null\n+++ b/{0}\n@@ -0,0 +1,{1} @@",
                                 path, lines.size(), mode);
  for (const std::string_view line : lines) {
    diff += "\n+";
    diff += line;
  }
  file.Diff = std::move(diff);
  file.Additions = static_cast<std::int64_t>(lines.size());
  file.Deletions = 0;
  return true;
}

void gitDiffInto(std::string_view folder, std::vector<std::string> args, GitDiffFile& file) {
  auto run = RunGit(folder, std::move(args));
  if (!run.status.ok()) return;  // the file stays listed with an empty diff
  file.Diff = std::move(run.out);
  countLines(file);
}

GitDiffFile getFileDiff(std::string_view folder, const std::string& path, const std::string& status) {
  GitDiffFile file{.Path = path, .Status = status};
  if (status == "added") {
    if (!existsAsNonFolder(folder, path)) return file;
    auto probe = RunGit(folder, {"status", "--porcelain", "--", path});
    if (probe.status.ok() && TrimSpace(probe.out).starts_with("A")) {
      gitDiffInto(folder, {"diff", "--cached", "--", path}, file);
    } else {
      (void)synthesiseNewFile(folder, path, file);
    }
  } else if (status == "deleted") {
    gitDiffInto(folder, {"diff", "HEAD", "--", path}, file);
  } else if (status == "modified") {
    auto staged = RunGit(folder, {"diff", "--name-only", "--cached", "--", path});
    if (staged.status.ok() && !TrimSpace(staged.out).empty()) {
      gitDiffInto(folder, {"diff", "--cached", "--", path}, file);
    } else {
      gitDiffInto(folder, {"diff", "--", path}, file);
    }
  } else {
    gitDiffInto(folder, {"diff", "--", path}, file);
  }
  return file;
}

std::atomic<std::size_t> g_answer_max_bytes{internal::kDiffAnswerMaxBytes};

// What is left of one answer's room for diff text. The file that does not fit, and every
// file after it, is listed with an empty diff and zero counts, and no more git runs for it.
class AnswerBudget {
 public:
  bool Exhausted() const { return exhausted_; }
  void Take(GitDiffFile& file) {
    if (!exhausted_ && file.Diff.size() <= left_) {
      left_ -= file.Diff.size();
      return;
    }
    exhausted_ = true;
    file.Diff.clear();
    file.Additions = 0;
    file.Deletions = 0;
  }

 private:
  std::size_t left_ = g_answer_max_bytes.load(std::memory_order_relaxed);
  bool exhausted_ = false;
};

void addFile(GitDiffData& diff, GitDiffFile file) {
  ++diff.FilesChanged;
  diff.Additions += file.Additions;
  diff.Deletions += file.Deletions;
  diff.Files.push_back(std::move(file));
}

base::Result<GitDiffData> workingTreeDiff(std::string_view folder, const GitStatusData& status) {
  std::map<std::string, std::string> files;
  for (const std::string& entry : status.Staged) {
    std::string path = entry;
    if (path.ends_with(" (deleted)")) path.resize(path.size() - std::string_view(" (deleted)").size());
    if (entry.find("(deleted)") != std::string::npos) {
      files[path] = "deleted";
      continue;
    }
    auto probe = RunGit(folder, {"diff", "--cached", "--name-status", "--", path});
    const auto f = fields(probe.status.ok() ? probe.out : std::string());
    std::string word = "modified";
    if (!f.empty() && f[0].size() == 1) {
      if (f[0] == "A") word = "added";
      if (f[0] == "D") word = "deleted";
    }
    files[path] = word;
  }
  for (const std::string& path : status.Modified) files.try_emplace(path, "modified");
  for (const std::string& path : status.Untracked) files[path] = "added";
  for (const std::string& path : status.Deleted) files[path] = "deleted";
  GitDiffData diff;
  AnswerBudget budget;
  for (const auto& [path, word] : files) {
    if (budget.Exhausted()) {
      addFile(diff, GitDiffFile{.Path = path, .Status = word});
      continue;
    }
    GitDiffFile file = getFileDiff(folder, path, word);
    budget.Take(file);
    addFile(diff, std::move(file));
  }
  return diff;
}

base::Result<GitDiffData> branchDiff(std::string_view folder, std::string_view base) {
  const std::string range = std::string(base) + "...HEAD";
  auto list = RunGit(folder, {"diff", "--name-status", range, "--"});
  if (!list.status.ok()) return base::Wrap(list.status.error(), "failed to get branch diff");
  GitDiffData diff;
  AnswerBudget budget;
  for (const std::string& line : SplitLines(list.out)) {
    const auto f = fields(line);
    if (f.size() < 2) continue;
    const BranchFileChange change = nameStatus(f);
    GitDiffFile file{.Path = change.Path, .Status = change.Status};
    if (budget.Exhausted()) {
      addFile(diff, std::move(file));
      continue;
    }
    auto run = RunGit(folder, {"diff", range, "--", change.Path});
    if (run.status.ok()) {
      file.Diff = std::move(run.out);
      countLines(file);
    } else if (change.Status != "added" || !synthesiseNewFile(folder, change.Path, file)) {
      continue;  // a file whose diff fails is left out
    }
    budget.Take(file);
    addFile(diff, std::move(file));
  }
  return diff;
}

bool revisionExists(std::string_view folder, const std::string& rev) {
  return RunGit(folder, {"rev-parse", "--verify", rev}).status.ok();
}

std::string detectDefaultBranch(std::string_view folder) {
  for (const char* name : {"main", "master", "origin/main", "origin/master"}) {
    if (revisionExists(folder, name)) return name;
  }
  return "";
}

}  // namespace

void internal::SetDiffAnswerMaxBytesForTesting(std::size_t max_bytes) {
  g_answer_max_bytes.store(max_bytes == 0 ? internal::kDiffAnswerMaxBytes : max_bytes, std::memory_order_relaxed);
}

base::Status ValidateGitRev(std::string_view rev) {
  static const re2::RE2 kRevPattern("^[A-Za-z0-9._/@^~+-]+$");
  if (rev.empty() || rev.size() > 255 || rev.front() == '-' || rev.find("..") != std::string_view::npos ||
      !re2::RE2::FullMatch(re2::StringPiece(rev.data(), rev.size()), kRevPattern)) {
    return base::Errorf("invalid git revision {}", base::Quote(rev));
  }
  return base::OkStatus();
}

base::Result<GitDiffData> GetGitDiffWithBase(std::string_view folder, std::string_view base) {
  if (!base.empty()) {
    if (auto st = ValidateGitRev(base); !st) return st.error();
  }
  if (!IsGitRepository(folder)) return base::Error("not a git repository");
  auto status = FetchGitStatus(folder);
  if (!status) return base::Wrap(status.error(), "failed to get git status");
  if (status->Clean && !base.empty()) {
    const std::string branch = GetGitBranch(folder);
    if (branch == "main" || branch == "master") return GitDiffData{};
    return branchDiff(folder, base);
  }
  return workingTreeDiff(folder, *status);
}

base::Result<std::vector<BranchFileChange>> GetBranchChangedFiles(std::string_view folder, std::string_view source) {
  if (!IsGitRepository(folder)) return base::Error("not a git repository");
  std::string branch(source);
  if (branch.empty()) {
    branch = detectDefaultBranch(folder);
    if (branch.empty()) return base::Error("could not determine source branch");
  } else if (!ValidateGitRev(branch).ok()) {
    // Never handed to git: a name like "--output=x" would be read as an option.
    return base::Errorf("source branch {} not found", source);
  } else if (!revisionExists(folder, branch)) {
    if (!revisionExists(folder, "origin/" + branch)) return base::Errorf("source branch {} not found", source);
    branch = "origin/" + branch;
  }
  auto run = RunGit(folder, {"diff", "--name-status", branch + "...HEAD"});
  if (!run.status.ok()) return base::Wrap(run.status.error(), "failed to get branch diff");
  std::vector<BranchFileChange> out;
  for (const std::string& line : SplitLines(TrimSpace(run.out))) {
    const auto f = fields(line);
    if (f.size() >= 2) out.push_back(nameStatus(f));
  }
  return out;
}

}  // namespace rezaza::server::agents
