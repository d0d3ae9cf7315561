// Glob and Grep. Both walk with descriptors, each folder opened below the last with
// O_NOFOLLOW, so no link leads a walk anywhere (a link loop is never entered), and both skip
// the program's protected paths.

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/go_format.h"
#include "mcp/sandbox_internal.h"
#include "mcp/sandbox_tool_handlers.h"

namespace rezaza::mcp {
namespace {

// Answers file-name searches by walking folders in this process, and content searches by choosing
// operands here and running grep on them. Both handlers check the pattern, load the protected
// paths and open the start folder before walking. Paths travel in two forms: a text form for
// answers and grep's arguments, and a real path for questions to the protection. A Search object
// carries the stop conditions through the recursion, and stoppedResult then decides whether
// partial findings may be returned.
constexpr std::chrono::milliseconds kSearchTimeout{kBashDefaultTimeoutMs};

struct Entry {
  std::string name;
  base::FileType type = base::FileType::kOther;
};

// The entries of an open folder in the order the folder gives them, "." and ".." left out.
std::vector<Entry> listFolder(int dir) {
  std::vector<Entry> out;
  // Opening "." anew gives a descriptor with its own read position, which closedir may close. The
  // caller's `dir` stays open for openChild, and the same folder can be listed again from its
  // start.
  const int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return out;
  DIR* d = ::fdopendir(copy);
  // fdopendir takes over the descriptor only on success, so after a failure it still has to be
  // closed here.
  if (d == nullptr) {
    ::close(copy);
    return out;
  }
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    Entry entry{std::string(name), base::FileType::kOther};
    unsigned char type = e->d_type;
    // Some file systems report no type with the entry. The stat must not follow links, or a link
    // to a folder would be taken for a folder; if it fails, the entry ends as kOther.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
      }
    }
    entry.type = type == DT_DIR   ? base::FileType::kDirectory
                 : type == DT_REG ? base::FileType::kRegular
                 : type == DT_LNK ? base::FileType::kSymlink
                                  : base::FileType::kOther;
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  return out;
}

// The flags make the open fail if the name has become a link or a file since it was listed.
// Callers must test valid() and pass over such an entry.
base::UniqueFd openChild(int dir, const std::string& name) {
  return base::UniqueFd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// "/" and "a" give "/a", "/w" and "a" give "/w/a". An empty first part gives "a" alone, which
// keeps paths relative to the search folder free of a leading slash.
std::string joinText(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (a.ends_with('/')) return std::string(a) + std::string(b);
  return std::string(a) + "/" + std::string(b);
}

bool hasGlobChars(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

// The shared bounds of one search: the time limit, the call's context and the output cap.
class Search {
 public:
  // The time limit runs from construction, so the handlers make the object only once the start
  // folder is open.
  explicit Search(const SandboxContext& context)
      : ctx_(context.ctx), deadline_(base::Clock::now() + kSearchTimeout) {}

  // False once the search must stop.
  bool Going() {
    if (stopped_) return false;
    if (ctx_ && ctx_->Done()) {
      canceled_ = true;
      stopped_ = true;
    } else if (base::Clock::now() >= deadline_) {
      timed_out_ = true;
      stopped_ = true;
    }
    return !stopped_;
  }
  // Adds a line of the answer; false once the cap is reached.
  bool Line(std::string_view line) {
    // The 1 is the newline. With a cap of 100 and 95 bytes held, a line of 10 would make 106, so
    // its first 5 bytes are kept without a newline and the search ends exactly at the cap.
    if (out_.size() + line.size() + 1 > kSandboxOutputCap) {
      out_.append(line.substr(0, kSandboxOutputCap > out_.size() ? kSandboxOutputCap - out_.size() : 0));
      truncated_ = true;
      stopped_ = true;
      return false;
    }
    out_.append(line);
    out_.push_back('\n');
    return true;
  }
  std::string& out() { return out_; }
  bool truncated() const { return truncated_; }
  bool timed_out() const { return timed_out_; }
  bool canceled() const { return canceled_; }
  const base::ContextPtr& ctx() const { return ctx_; }

 private:
  base::ContextPtr ctx_;
  base::Clock::time_point deadline_;
  std::string out_;
  // The last three tell why a search ended. Whatever sets one of them sets stopped_ too, and the
  // handlers read them afterwards to word the answer.
  bool stopped_ = false, truncated_ = false, timed_out_ = false, canceled_ = false;
};

// Glob without "/": the regular files at any depth whose name matches, as find -name
// matches (a leading dot is not special), in the order the walk meets them.
void findByName(Search& search, int dir, const std::string& text, const std::string& real, const std::string& pattern,
                const sandbox::Protection& protection, int depth) {
  for (const Entry& e : listFolder(dir)) {
    if (!search.Going()) return;
    const std::string real_path = joinText(real, e.name);
    // The check precedes the type test, so a denied folder is neither listed nor entered.
    if (protection.Denied(real_path, false)) continue;
    const std::string path = joinText(text, e.name);
    // Flags of 0 let "*" match ".env". The pattern is tried on regular files only; a folder is
    // entered whatever its name.
    if (e.type == base::FileType::kRegular && ::fnmatch(pattern.c_str(), e.name.c_str(), 0) == 0) {
      if (!search.Line(path)) return;
    } else if (e.type == base::FileType::kDirectory && depth < kGlobMaxDepth) {
      base::UniqueFd child = openChild(dir, e.name);
      if (child.valid()) findByName(search, child.get(), path, real_path, pattern, protection, depth + 1);
    }
  }
}

// A pattern with "/", expanded as bash expands it with globstar: "*", "?" and "[...]" within
// one element, a leading dot matched only by a dot, "**" as a whole element for any number
// of folders. Folders are entered only when they are folders themselves (no link).
struct Match {
  std::string path;  // relative to the search folder
  // False for a link to a folder too, because types are taken without following links; listLikeLs
  // then prints the link as a plain name.
  bool is_dir = false;
};

// Keeps references to the search and the protection, so both must outlive it. Expand fills
// matches_, Take hands out a sorted copy, and denied stays in use while the matched folders are
// listed.
class Expander {
 public:
  Expander(Search& search, const sandbox::Protection& protection, std::string real_root)
      : search_(search), protection_(protection), real_root_(std::move(real_root)) {}

  // Matches parts[i] inside `dir`, whose path below the root is `rel`, then goes on with i + 1 in
  // each matching folder. i must lie within `parts`, since parts[i] is read unchecked. `depth`
  // counts folders entered, not pattern elements.
  void Expand(int dir, const std::string& rel, const std::vector<std::string>& parts, std::size_t i, int depth) {
    if (!search_.Going() || depth > kGlobMaxDepth || matches_.size() >= kMaxMatches) return;
    const std::string& part = parts[i];
    const bool last = i + 1 == parts.size();
    if (part == "**") {
      if (last) {
        all(dir, rel, depth);
      } else {
        Expand(dir, rel, parts, i + 1, depth);
        for (const Entry& e : listFolder(dir)) {
          if (e.type != base::FileType::kDirectory || e.name.starts_with('.')) continue;
          const std::string path = joinText(rel, e.name);
          if (denied(path)) continue;
          base::UniqueFd child = openChild(dir, e.name);
          if (child.valid()) Expand(child.get(), path, parts, i, depth + 1);
        }
      }
      return;
    }
    std::vector<Entry> candidates;
    if (!hasGlobChars(part)) {
      struct stat st;
      // A plain name is looked up directly, so a hidden one such as ".github" is found when the
      // pattern spells it out. A name that does not exist is no error, just no match.
      if (::fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
      candidates.push_back({part, S_ISDIR(st.st_mode)   ? base::FileType::kDirectory
                                  : S_ISREG(st.st_mode) ? base::FileType::kRegular
                                  : S_ISLNK(st.st_mode) ? base::FileType::kSymlink
                                                        : base::FileType::kOther});
    } else {
      for (Entry& e : listFolder(dir)) {
        if (::fnmatch(part.c_str(), e.name.c_str(), FNM_PERIOD) == 0) candidates.push_back(std::move(e));
      }
    }
    for (const Entry& e : candidates) {
      const std::string path = joinText(rel, e.name);
      if (denied(path)) continue;
      if (last) {
        add(path, e.type == base::FileType::kDirectory);
      } else if (e.type == base::FileType::kDirectory) {
        base::UniqueFd child = openChild(dir, e.name);
        if (child.valid()) Expand(child.get(), path, parts, i + 1, depth + 1);
      }
    }
  }

  std::vector<Match> Take() {
    std::vector<Match> out(matches_.begin(), matches_.end());
    std::sort(out.begin(), out.end(), [](const Match& a, const Match& b) { return a.path < b.path; });
    out.erase(std::unique(out.begin(), out.end(), [](const Match& a, const Match& b) { return a.path == b.path; }),
              out.end());
    return out;
  }
  bool capped() const { return matches_.size() >= kMaxMatches; }

  // No link is entered below the root, so the real root joined with `rel` is itself a real path
  // and needs no resolving.
  bool denied(const std::string& rel) const { return protection_.Denied(joinText(real_root_, rel), false); }

 private:
  // The most matches gathered before they are listed.
  static constexpr std::size_t kMaxMatches = 20000;

  // Handles a closing "**": a folder is added before its contents, and `dir` itself is not added.
  void all(int dir, const std::string& rel, int depth) {
    for (const Entry& e : listFolder(dir)) {
      if (!search_.Going() || matches_.size() >= kMaxMatches) return;
      if (e.name.starts_with('.')) continue;
      const std::string path = joinText(rel, e.name);
      if (denied(path)) continue;
      add(path, e.type == base::FileType::kDirectory);
      if (e.type == base::FileType::kDirectory && depth < kGlobMaxDepth) {
        base::UniqueFd child = openChild(dir, e.name);
        if (child.valid()) all(child.get(), path, depth + 1);
      }
    }
  }
  void add(const std::string& path, bool is_dir) { matches_.push_back({path, is_dir}); }

  Search& search_;
  const sandbox::Protection& protection_;
  const std::string real_root_;
  std::vector<Match> matches_;
};

// The folder `rel` below `root`, entered element by element without following a link.
base::UniqueFd openRelative(int root, const std::string& rel) {
  base::UniqueFd current(::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::size_t pos = 0;
  while (current.valid() && pos < rel.size()) {
    std::size_t slash = rel.find('/', pos);
    if (slash == std::string::npos) slash = rel.size();
    const std::string name = rel.substr(pos, slash - pos);
    pos = slash + 1;
    if (name.empty()) continue;
    // The child is opened from the old descriptor before the assignment replaces it. Going element
    // by element matters because O_NOFOLLOW guards only the last element of a path: opening "a/b"
    // in one call would follow a link at "a".
    current = openChild(current.get(), name);
  }
  return current;
}

// The matches as ls -1 lists them: files first, then each folder's visible entries (under a
// "name:" heading unless it is the only thing listed).
void listLikeLs(Search& search, int root, const std::string& prefix, const std::vector<Match>& matches,
                const Expander& expander) {
  std::vector<const Match*> files, dirs;
  for (const Match& m : matches) (m.is_dir ? dirs : files).push_back(&m);
  // Line does not look at the clock, so files matched before a timeout are still listed, whereas
  // the folder loop below ends at its first Going().
  for (const Match* f : files)
    if (!search.Line(prefix + f->path)) return;
  // Files count as well: one folder alone is listed bare, but a file "f.txt" and a folder "src"
  // give "f.txt", an empty line, "src:" and then the entries of src.
  const bool headings = matches.size() > 1;
  bool first = files.empty();
  for (const Match* d : dirs) {
    if (!search.Going()) return;
    if (headings) {
      if (!first && !search.Line("")) return;
      if (!search.Line(prefix + d->path + ":")) return;
    }
    first = false;
    base::UniqueFd fd = openRelative(root, d->path);
    if (!fd.valid()) continue;
    std::vector<std::string> names;
    for (Entry& e : listFolder(fd.get())) {
      // Asked again here, since a permitted folder may hold protected entries.
      if (e.name.starts_with('.') || expander.denied(joinText(d->path, e.name))) continue;
      names.push_back(std::move(e.name));
    }
    std::sort(names.begin(), names.end());
    for (const std::string& n : names)
      if (!search.Line(n)) return;
  }
}

// The answer of a search that stopped on its time limit or context with what it found.
std::optional<CallToolResult> stoppedResult(Search& search) {
  if (search.canceled()) return MCPErrorResult(fmt::format("Search stopped: {}", search.ctx()->Err().error().message()));
  // A timeout is an error only when nothing was found; otherwise nullopt lets the handler return
  // the partial listing. grepOperands writes no lines, so a timeout during that walk is an error
  // for Grep.
  if (search.timed_out() && search.out().empty()) {
    return MCPErrorResult(fmt::format("Search timed out after {} ms", kSearchTimeout.count()));
  }
  return std::nullopt;
}

std::string trimSpace(std::string s) {
  // The parameter is unsigned because isspace is undefined for the negative values that bytes
  // above 127 have where char is signed.
  const auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

}  // namespace

CallToolResult handleGlobTool(const std::string& work_dir, const Arguments& args, const SandboxContext& context) {
  const std::optional<std::string> pattern = args.String("pattern");
  if (!pattern || pattern->empty()) return MCPErrorResult("Missing required parameter: pattern");
  const sandbox::Protection protection = sandbox::LoadProtection(context.home, work_dir, context.sandboxed);
  const std::optional<std::string> path = args.String("path");
  const std::string shown = path && !path->empty() ? *path : work_dir;
  sandbox::OpenError error;
  auto root = sandbox::OpenCheckedFolder(work_dir, shown, protection, &error);
  if (!root.ok()) return MCPErrorResult(error.text);
  const std::string dir = resolveFilePath(work_dir, shown);

  Search search(context);
  if (pattern->find('/') == std::string::npos) {
    findByName(search, root->fd.get(), dir, root->real_path, *pattern, protection, 0);
  } else {
    // The pattern is expanded below the folder only: an absolute one must name a place in
    // it, and no element may climb out.
    std::string rel = *pattern;
    std::string prefix;
    if (rel.starts_with('/')) {
      // The closing slash keeps "/work2/x" from passing as a place below "/work".
      const std::string folder = dir == "/" ? dir : dir + "/";
      if (!rel.starts_with(folder)) {
        return MCPErrorResult(fmt::format("pattern {} is outside the working directory", base::Quote(*pattern)));
      }
      prefix = folder;
      rel = rel.substr(folder.size());
    }
    std::vector<std::string> parts;
    bool folders_only = false;
    // The <= gives one more round after a closing slash: "src/" yields "src", then an empty part
    // at the end, which sets folders_only. The empty part in "a//b" is just skipped.
    for (std::size_t pos = 0; pos <= rel.size();) {
      std::size_t slash = rel.find('/', pos);
      if (slash == std::string::npos) slash = rel.size();
      std::string part = rel.substr(pos, slash - pos);
      pos = slash + 1;
      if (part == "..") {
        return MCPErrorResult(fmt::format("pattern {} is outside the working directory", base::Quote(*pattern)));
      }
      if (part.empty()) {
        folders_only = slash == rel.size();
        continue;
      }
      if (part != ".") parts.push_back(std::move(part));
    }
    // Expand reads parts[0], so a pattern such as "./", which leaves no parts, must not reach it.
    if (!parts.empty()) {
      Expander expander(search, protection, root->real_path);
      expander.Expand(root->fd.get(), "", parts, 0, 0);
      std::vector<Match> matches = expander.Take();
      if (folders_only) std::erase_if(matches, [](const Match& m) { return !m.is_dir; });
      listLikeLs(search, root->fd.get(), prefix, matches, expander);
    }
  }
  // Has to come before the output is moved out below, as it tests whether that is empty.
  if (auto stopped = stoppedResult(search)) return *stopped;
  std::string listing = trimSpace(std::move(search.out()));
  if (listing.empty()) return TextResult("No matching files found");
  if (search.truncated()) listing += kGrepTruncatedNote;
  return TextResult(std::move(listing));
}

namespace {

// The operands of grep below `text` (real path `real`): the folder itself, or, where
// protected paths lie below it, its entries apart from those, recursively. Links and
// special files are left out, as grep -r leaves them out below its operands.
void grepOperands(Search& search, int dir, const std::string& text, const std::string& real,
                  const sandbox::Protection& protection, std::vector<std::string>& out, int depth) {
  // grep recurses without asking the protection, so a folder with protected paths below it is
  // split up. With "/w/a/key" protected, "/w" gives its subfolder "/w/b" whole, but of "/w/a" only
  // the entries other than key.
  if (!protection.AnyBelow(real) || depth >= kGlobMaxDepth) {
    out.push_back(text);
    return;
  }
  for (const Entry& e : listFolder(dir)) {
    if (!search.Going()) return;
    const std::string real_path = joinText(real, e.name);
    if (protection.Denied(real_path, false)) continue;
    const std::string path = joinText(text, e.name);
    if (e.type == base::FileType::kRegular) {
      out.push_back(path);
    } else if (e.type == base::FileType::kDirectory) {
      base::UniqueFd child = openChild(dir, e.name);
      if (child.valid()) grepOperands(search, child.get(), path, real_path, protection, out, depth + 1);
    }
  }
}

}  // namespace

CallToolResult handleGrepTool(const std::string& work_dir, const Arguments& args, const SandboxContext& context) {
  const std::optional<std::string> pattern = args.String("pattern");
  if (!pattern || pattern->empty()) return MCPErrorResult("Missing required parameter: pattern");
  const sandbox::Protection protection = sandbox::LoadProtection(context.home, work_dir, context.sandboxed);
  const std::optional<std::string> path = args.String("path");
  const std::string shown = path && !path->empty() ? *path : work_dir;
  sandbox::OpenError error;
  auto root = sandbox::OpenCheckedFolder(work_dir, shown, protection, &error);
  if (!root.ok()) return MCPErrorResult(error.text);
  const std::string root_text = resolveFilePath(work_dir, shown);

  Search search(context);
  std::vector<std::string> operands;
  struct stat st;
  if (::fstat(root->fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
    grepOperands(search, root->fd.get(), root_text, root->real_path, protection, operands, 0);
  } else {
    operands.push_back(root_text);
  }
  if (auto stopped = stoppedResult(search)) return *stopped;

  // The pattern goes after -e, so no pattern is ever read as an option; no shell is involved.
  std::vector<std::string> head = {"grep", "-rn", "--color=never", "--devices=skip"};
  if (const auto glob = args.String("glob"); glob && !glob->empty()) head.push_back("--include=" + *glob);
  head.push_back("-e");
  head.push_back(*pattern);
  head.push_back("--");

  std::string output;
  bool truncated = false;
  // A new span, apart from the one the operand walk used; the grep runs share it, each getting
  // what is left.
  const auto deadline = base::Clock::now() + kSearchTimeout;
  for (std::size_t next = 0; next < operands.size() && !truncated;) {
    std::vector<std::string> argv = head;
    std::size_t bytes = 0;
    // Fills one command line up to the size limit, as the system bounds the arguments of a new
    // process. With a limit of 100 and operands of 60, 30 and 20 bytes, the first two go together
    // (61 + 30 = 91) and the third waits (92 + 20 = 112). The size test on argv admits one operand
    // however long, so each round advances.
    while (next < operands.size() && (argv.size() == head.size() || bytes + operands[next].size() < kGrepMaxArgBytes)) {
      bytes += operands[next].size() + 1;
      argv.push_back(operands[next++]);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Clock::now());
    if (left.count() <= 0) break;
    // The remaining room cannot wrap below zero, because the loop ends once the output reaches the
    // cap. No grace is needed, as grep leaves no background job holding the pipe.
    sandbox::RunOutcome run = sandbox::RunBounded(context.ctx, argv, work_dir, left,
                                                  kSandboxOutputCap - output.size(), std::chrono::milliseconds(0));
    // run.status is not consulted: grep exits with 1 when nothing matches, which RunBounded
    // reports as an error, so empty output is what stands for no match.
    output += run.output;
    truncated = run.truncated || output.size() >= kSandboxOutputCap;
    if (context.ctx && context.ctx->Done()) {
      return MCPErrorResult(fmt::format("Search stopped: {}", context.ctx->Err().error().message()));
    }
    if (run.timed_out) {
      if (output.empty()) return MCPErrorResult(fmt::format("Search timed out after {} ms", kSearchTimeout.count()));
      break;
    }
  }
  if (output.empty()) return TextResult("No matches found");
  // Added after the cap was applied, so a cut answer is longer than the cap by this note.
  if (truncated) output += kGrepTruncatedNote;
  return TextResult(std::move(output));
}

}  // namespace rezaza::mcp
