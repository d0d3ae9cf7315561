// The file search and symbol lookup routes, over one list of the project's files cached for a
// few seconds; and the handler's construction and routes.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/executor.h"
#include "base/files.h"
#include "base/wait_group.h"
#include "database/project.h"
#include "database/repository.h"
#include "fileops/open_below.h"
#include "git/git_path.h"
#include "git/git_runner.h"
#include "server/handlers/file_browser_handler.h"
#include "server/handlers/file_browser_internal.h"
#include "server/handlers/replies.h"

namespace rezaza::server::handlers {

namespace filebrowser {

// One definition pattern, compiled. RE2 objects can be neither copied nor moved, so the pointer is
// what lets the patterns live in a vector. name_group indexes the groups that a match fills, where
// 0 is the whole match; findSymbolInFile passes over a pattern without a named group.
struct SymbolPattern {
  std::unique_ptr<RE2> re;
  std::string kind;
  int name_group = -1;  // the index of the group named "name"; -1 without one
};

namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string lowerCopy(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Once a first non-space byte is found, a last one exists too, so the length cannot wrap: "  a b
// \r" has first 2 and last 4 and gives "a b". Dropping "\r" also cleans up lines with Windows
// endings.
std::string_view trimSpace(std::string_view s) {
  const std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Takes the lower-cased path, as both callers pass an entry of FileList::lower. It is needed
// although the walk skips these folders, because git lists them when they are tracked.
bool skippedListedPath(std::string_view lower) {
  return lower.find(".git/") != std::string_view::npos || lower.find("node_modules/") != std::string_view::npos;
}

// The list with its lower-cased paths, kept in one block so that a search scans memory in
// order and the list costs two allocations beyond its paths.
std::shared_ptr<FileList> withLowerCase(std::vector<std::string> files) {
  // The list is created in its final place and not moved afterwards, since the views in lower
  // point into its lower_text.
  auto list = std::make_shared<FileList>();
  std::size_t total = 0;
  for (const std::string& f : files) total += f.size();
  list->lower_text.reserve(total);
  for (const std::string& f : files) {
    for (unsigned char c : f) list->lower_text.push_back(static_cast<char>(std::tolower(c)));
  }
  list->lower.reserve(files.size());
  // Lower-casing byte by byte keeps each length, so running offsets find the paths again: "A.go"
  // and "b/C.ts" become "a.gob/c.ts", with views at 0 (4 bytes) and 4 (6 bytes). The views are
  // taken once the text is complete, because growth could move it.
  std::size_t at = 0;
  for (const std::string& f : files) {
    list->lower.emplace_back(list->lower_text.data() + at, f.size());
    at += f.size();
  }
  list->files = std::move(files);
  return list;
}

std::string realOrSelf(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  return resolved ? std::string(resolved.get()) : path;
}

// The lexical walk, used where git gives no list.
std::vector<std::string> walkProjectFiles(const std::string& project_path) {
  std::vector<std::string> files;
  // The walk follows no link, the root's own included: a project folder reached through a
  // link is walked at its real place, and paths are relative to that.
  const std::string root = realOrSelf(project_path);
  (void)base::Walk(root, [&](const base::WalkEntry& e, const base::Error* err) -> base::Result<base::WalkAction> {
    // An entry that cannot be read is passed over and the walk goes on, so one locked folder does
    // not cost the whole list.
    if (err != nullptr) return base::WalkAction::kContinue;
    // The root is exempt from the name rules: a project folder that itself begins with a dot must
    // still be entered.
    const bool is_root = e.path == root;
    if (e.is_dir()) {
      if (!is_root && (isSkippedDirName(e.name) || e.name.starts_with('.'))) return base::WalkAction::kSkipDir;
      return base::WalkAction::kContinue;
    }
    // If the root is no folder, it is reported as an entry itself. Cutting the prefix below would
    // then start past the end of the string and throw.
    if (is_root) return base::WalkAction::kContinue;
    files.push_back(e.path.substr(root == "/" ? 1 : root.size() + 1));
    return files.size() >= kMaxWalkFiles ? base::WalkAction::kStop : base::WalkAction::kContinue;
  });
  return files;
}

const std::map<std::string, std::vector<SymbolPattern>, std::less<>>& patternTable() {
  // Built on the first call; C++ makes other threads wait for that initialization. The table is
  // then read without a lock, and as it is not freed, pointers from symbolPatterns stay valid for
  // the life of the process.
  static const auto* table = [] {
    struct Row {
      std::string_view pattern, kind;
    };
    // These four rows are shared by several languages. They have no "^", so indented and nested
    // definitions match too, and "[<\(]" lets a generic function through.
    constexpr Row kTsFunction{R"((?m)(?:export\s+)?(?:async\s+)?function\s+(?P<name>[A-Za-z_$]\w*)\s*[<\(])", "function"};
    constexpr Row kTsClass{R"((?m)(?:export\s+)?class\s+(?P<name>[A-Za-z_$]\w*)\s*)", "class"};
    // An opening parenthesis after "=" is what this row looks for: "const sum = (a, b) => a + b"
    // reports sum as a variable. A value written with the function keyword is left to the next
    // row, which reports a function.
    constexpr Row kTsArrow{R"((?m)(?:export\s+)?(?:const|let|var)\s+(?P<name>[A-Za-z_$]\w*)\s*=\s*(?:async\s+)?\()",
                           "variable"};
    constexpr Row kTsFunctionValue{
        R"((?m)(?:export\s+)?(?:const|let|var)\s+(?P<name>[A-Za-z_$]\w*)\s*=\s*(?:async\s+)?function)", "function"};
    const std::vector<std::pair<std::string, std::vector<Row>>> rows = {
        {"go",
         {{R"((?m)^func\s+(?:\([^)]+\)\s+)?(?P<name>[A-Za-z_]\w*)\s*\()", "function"},
          {R"((?m)^type\s+(?P<name>[A-Za-z_]\w*)\s+)", "type"},
          {R"((?m)^var\s+(?P<name>[A-Za-z_]\w*)\s+)", "variable"},
          {R"((?m)^const\s+(?P<name>[A-Za-z_]\w*)\s+)", "variable"}}},
        {"python",
         {{R"((?m)^(?:async\s+)?def\s+(?P<name>[A-Za-z_]\w*)\s*\()", "function"},
          {R"((?m)^class\s+(?P<name>[A-Za-z_]\w*)\s*[:\(])", "class"}}},
        {"typescript",
         {kTsFunction,
          kTsClass,
          {R"((?m)(?:export\s+)?interface\s+(?P<name>[A-Za-z_$]\w*)\s*)", "type"},
          {R"((?m)(?:export\s+)?type\s+(?P<name>[A-Za-z_$]\w*)\s*=)", "type"},
          kTsArrow,
          kTsFunctionValue}},
        {"javascript", {kTsFunction, kTsClass, kTsArrow, kTsFunctionValue}},
        {"rust",
         {{R"((?m)(?:pub\s+)?fn\s+(?P<name>[A-Za-z_]\w*)\s*[<\(])", "function"},
          {R"((?m)(?:pub\s+)?struct\s+(?P<name>[A-Za-z_]\w*)\s*)", "type"},
          {R"((?m)(?:pub\s+)?enum\s+(?P<name>[A-Za-z_]\w*)\s*)", "type"},
          {R"((?m)(?:pub\s+)?trait\s+(?P<name>[A-Za-z_]\w*)\s*)", "type"},
          {R"((?m)(?:pub\s+)?type\s+(?P<name>[A-Za-z_]\w*)\s*=)", "type"}}},
        {"vue",
         {kTsFunction, {R"((?m)(?:const|let|var)\s+(?P<name>[A-Za-z_$]\w*)\s*=\s*(?:async\s+)?\()", "variable"}}},
        {"ruby",
         {{R"((?m)def\s+(?:self\.)?(?P<name>[A-Za-z_]\w*[?!]?)\s*[\(;]?)", "function"},
          {R"((?m)class\s+(?P<name>[A-Z]\w*))", "class"},
          {R"((?m)module\s+(?P<name>[A-Z]\w*))", "module"}}},
    };
    auto* out = new std::map<std::string, std::vector<SymbolPattern>, std::less<>>();
    for (const auto& [language, patterns] : rows) {
      auto& list = (*out)[language];
      for (const Row& r : patterns) {
        SymbolPattern p{.re = std::make_unique<RE2>(re2::StringPiece(r.pattern.data(), r.pattern.size())),
                        .kind = std::string(r.kind)};
        if (!p.re->ok()) std::abort();  // the table is ours: a bad pattern is a programming error
        const auto& groups = p.re->NamedCapturingGroups();
        if (auto it = groups.find("name"); it != groups.end()) p.name_group = it->second;
        list.push_back(std::move(p));
      }
    }
    return out;
  }();
  return *table;
}

// Opens and reads the candidates of one symbol lookup on one thread. Each is opened below the
// project's real root without following links; one that meets a link is resolved as a
// requested path is, so a link inside the project is followed and one leading out skipped.
class CandidateReader {
 public:
  // Borrows both arguments: the path's text and the root descriptor must outlive the reader. A
  // reader holds a buffer and an open folder, so every thread makes its own.
  CandidateReader(std::string_view project_path, int root_fd) : project_path_(project_path), root_fd_(root_fd) {}

  // The file's content when it is a regular file of at most kMaxSymbolFileBytes.
  std::optional<std::string_view> Read(std::string_view rel) {
    base::UniqueFd fd = Open(rel);
    if (!fd) return std::nullopt;
    struct stat st;
    // The non-blocking open also succeeds on folders and FIFOs; they are dropped here, before a
    // read is tried.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<std::uint64_t>(st.st_size) > kMaxSymbolFileBytes) return std::nullopt;
    // Read one byte past the stat size (and at most one past the limit): a short read is the
    // end of the file, and a file that grew after its stat past the limit is still caught.
    buf_.resize(kMaxSymbolFileBytes + 1);
    std::size_t got = 0;
    // For a 100-byte file the first request is 101 bytes; 100 arrive, which is short, so the loop
    // ends. If the file has grown to 500, all 101 arrive and the next request asks for the rest of
    // the buffer. An empty file asks for 1 byte and gets 0.
    std::size_t want = static_cast<std::size_t>(st.st_size) + 1;
    while (got < buf_.size()) {
      const std::size_t ask = std::min(want, buf_.size()) - got;
      const ssize_t n = ::pread(fd.get(), buf_.data() + got, ask, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      got += static_cast<std::size_t>(n);
      if (static_cast<std::size_t>(n) < ask) break;
      want = buf_.size();  // it grew: read on up to the limit
    }
    if (got > kMaxSymbolFileBytes) return std::nullopt;
    // The view points into buf_, which the next Read overwrites, so the caller must be done with
    // it by then.
    return std::string_view(buf_.data(), got);
  }

 private:
  base::UniqueFd Open(std::string_view rel) {
    const std::size_t slash = rel.rfind('/');
    const std::string_view folder = slash == std::string_view::npos ? std::string_view{} : rel.substr(0, slash);
    const std::string_view leaf = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    int at = root_fd_;
    if (!folder.empty()) {
      // The folder of the previous file stays open, so a run of neighbours in the list costs one
      // folder walk and then one open per file. A folder that failed is tried again for its next
      // file.
      if (folder != folder_ || !folder_fd_) {
        folder_ = std::string(folder);
        auto fd = fileops::OpenFolderBelow(root_fd_, folder, folder_);
        folder_fd_ = fd ? std::move(*fd) : base::UniqueFd();
        // Remembers why the folder did not open: a link on the way is worth the slower route
        // through openProjectPath, while other failures skip the file.
        folder_link_ = !fd && base::HasKind(fd.error(), fileops::kLinkInPathKind);
      }
      if (!folder_fd_) return folder_link_ ? OpenThroughLinks(rel) : base::UniqueFd();
      at = folder_fd_.get();
    }
    auto fd = fileops::OpenBelow(at, leaf, O_RDONLY | O_NONBLOCK, leaf);
    if (fd) return std::move(*fd);
    return base::HasKind(fd.error(), fileops::kLinkInPathKind) ? OpenThroughLinks(rel) : base::UniqueFd();
  }

  // Starts over from the project path with the full containment check. A refusal or a failed open
  // comes back as an empty descriptor, which Read turns into nullopt.
  base::UniqueFd OpenThroughLinks(std::string_view rel) {
    auto opened = openProjectPath(project_path_, rel);
    return opened ? std::move(opened->fd) : base::UniqueFd();
  }

  const std::string_view project_path_;
  const int root_fd_;
  std::string folder_;
  base::UniqueFd folder_fd_;
  bool folder_link_ = false;
  std::string buf_;
};

// Candidates read per claim of a worker, and per round between merges.
constexpr std::size_t kSymbolClaim = 32;
// A round is 128 claims of 32. The hit count is checked between rounds, so a common name in a
// large project ends the lookup without reading the remaining rounds.
constexpr std::size_t kSymbolRound = 4096;

}  // namespace

std::optional<long long> parseGoInt(std::string_view text) {
  std::string_view s = text;
  // from_chars takes a minus but no plus, so the plus is removed by hand. "+5" gives 5, while
  // "+-5" must be refused here, or the rest would be read as -5.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing text such as "12x"; a value beyond 64 bits and an empty text
  // arrive as errors from from_chars.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::shared_ptr<const FileList> listProjectFiles(std::string_view project_path) {
  // Plain ls-files names the tracked files, so in a repository a new file is missing from search
  // and lookup until it is added. The walk is used when git fails, not when it succeeds with an
  // empty list.
  git::RunResult run = git::RunGit({.dir = std::string(project_path), .args = {"ls-files"}});
  if (!run.status.ok()) return withLowerCase(walkProjectFiles(std::string(project_path)));
  std::vector<std::string> files;
  std::string_view out = trimSpace(run.out);
  files.reserve(static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) + 1);
  for (std::size_t pos = 0; pos < out.size();) {
    std::size_t nl = out.find('\n', pos);
    if (nl == std::string_view::npos) nl = out.size();
    std::string_view line = trimSpace(out.substr(pos, nl - pos));
    // Git puts a name with special bytes in double quotes with escapes; it must be decoded, or the
    // path would not open.
    if (!line.empty()) files.push_back(line.front() == '"' ? git::UnquoteGitPath(line) : std::string(line));
    pos = nl + 1;
  }
  return withLowerCase(std::move(files));
}

FileListCache::FileListCache(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

std::shared_ptr<const FileList> FileListCache::Get(const std::string& project_path) {
  // Taken before listing, so the age of a list includes the time spent making it.
  const auto now = clock_();
  {
    // The inner block gives the lock back before the slow listing. Two threads that miss together
    // therefore both list, and the later store replaces the earlier one; each caller keeps its own
    // list through the shared pointer.
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(project_path); it != entries_.end() && now - it->second.at < kFileListTTL) {
      return it->second.files;
    }
  }
  std::shared_ptr<const FileList> fresh = listProjectFiles(project_path);
  std::lock_guard lock(mu_);
  // Expired lists of other projects go too, so the map does not keep a list for every project once
  // opened. The comparison mirrors the one above: at exactly 5 seconds a list is no longer served
  // and is removed.
  std::erase_if(entries_, [&](const auto& e) { return now - e.second.at >= kFileListTTL; });
  entries_[project_path] = Entry{.files = fresh, .at = now};
  return fresh;
}

std::vector<SearchHit> searchFiles(const FileList& list, std::string_view query, int limit) {
  limit = std::min(limit, kMaxSearchLimit);
  if (limit <= 0) limit = 1;
  const std::string q = lowerCopy(query);
  std::vector<SearchHit> hits;
  for (std::size_t i = 0; i < list.lower.size(); ++i) {
    std::string_view l = list.lower[i];
    // lower and files run in parallel, so index i names the same file in both. The match runs over
    // the whole path, folders included.
    if (l.find(q) == std::string_view::npos || skippedListedPath(l)) continue;
    const std::size_t slash = l.rfind('/');
    std::string_view base = slash == std::string_view::npos ? l : l.substr(slash + 1);
    // For "main": "cmd/main" scores 1, "src/main.go" 0.8, "src/domain.go" 0.6, and "main/app.go"
    // 0.4 because the match is in the folder alone.
    const double score = base == q ? 1 : base.starts_with(q) ? 0.8 : base.find(q) != std::string_view::npos ? 0.6 : 0.4;
    hits.push_back({list.files[i], score});
  }
  const std::size_t keep = std::min(hits.size(), static_cast<std::size_t>(limit));
  // Orders just the hits that are kept. Equal scores fall back to the path, which makes the answer
  // the same on repeated calls.
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(keep), hits.end(),
                    [](const SearchHit& a, const SearchHit& b) {
                      return a.score != b.score ? a.score > b.score : a.path < b.path;
                    });
  hits.resize(keep);
  return hits;
}

const std::vector<SymbolPattern>* symbolPatterns(std::string_view language) {
  const auto& table = patternTable();
  auto it = table.find(language);
  return it == table.end() ? nullptr : &it->second;
}

std::vector<std::size_t> lineStartOffsets(std::string_view text) {
  // The leading 0 gives even an empty text one line. "ab\nc\n" yields 0, 3 and 5, the last being
  // the empty line after the final newline.
  std::vector<std::size_t> starts{0};
  for (std::size_t i = text.find('\n'); i != std::string_view::npos; i = text.find('\n', i + 1)) starts.push_back(i + 1);
  return starts;
}

std::vector<SymbolMatch> findSymbolInFile(std::string_view content, std::string_view name,
                                          const std::vector<SymbolPattern>& patterns, int maximum) {
  std::vector<SymbolMatch> out;
  // The plain substring search comes first because it rules out most files without running a
  // pattern.
  if (maximum <= 0 || content.find(name) == std::string_view::npos || isBinaryContent(content)) return out;
  std::vector<std::size_t> starts;
  auto line_of = [&](std::size_t offset) {
    // Counts the starts at or before the offset, which is the line number from 1: with starts 0,
    // 5, 9, offset 5 gives 2. starts must be filled before a call.
    return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), offset) - starts.begin());
  };
  const re2::StringPiece text(content.data(), content.size());
  for (const SymbolPattern& p : patterns) {
    if (p.name_group < 0) continue;
    std::vector<re2::StringPiece> groups(static_cast<std::size_t>(p.re->NumberOfCapturingGroups()) + 1);
    std::size_t pos = 0;
    // Searching the whole text from pos, instead of a cut-off rest, lets "^" still see the byte
    // before pos and tell whether a line begins there.
    while (pos <= content.size() &&
           p.re->Match(text, pos, content.size(), RE2::UNANCHORED, groups.data(), static_cast<int>(groups.size()))) {
      const std::size_t start = static_cast<std::size_t>(groups[0].data() - content.data());
      const std::size_t end = start + groups[0].size();
      // Moves on before the name is compared, since the continue below would otherwise find the
      // same match again. An empty match advances one byte so that the loop ends.
      pos = end > start ? end : start + 1;
      const re2::StringPiece& g = groups[static_cast<std::size_t>(p.name_group)];
      // The captured name must be equal, so a lookup of "Get" passes over "GetAll".
      if (g.data() == nullptr || std::string_view(g.data(), g.size()) != name) continue;
      if (starts.empty()) starts = lineStartOffsets(content);
      // Line and context belong to the start of the match, while the column counts bytes from 1 on
      // the line that holds the name: "func main()" gives column 6.
      const std::size_t line = line_of(start);
      const std::size_t name_at = static_cast<std::size_t>(g.data() - content.data());
      const std::size_t line_begin = starts[line - 1];
      std::string_view rest = content.substr(line_begin);
      std::string_view context = trimSpace(rest.substr(0, rest.find('\n')));
      std::string ctx;
      // Being longer than 120 bytes makes context[120] a valid index. If a three-byte character
      // fills bytes 119 to 121, the cut steps back to 119 and drops it whole.
      if (context.size() > kSymbolContextBytes) {
        // Cut at a character boundary, never inside a UTF-8 sequence.
        std::size_t cut = kSymbolContextBytes;
        while (cut > 0 && (static_cast<unsigned char>(context[cut]) & 0xC0) == 0x80) --cut;
        ctx = std::string(context.substr(0, cut)) + "...";
      } else {
        ctx = std::string(context);
      }
      out.push_back(SymbolMatch{.Line = static_cast<int>(line),
                                .Column = static_cast<int>(name_at - starts[line_of(name_at) - 1] + 1),
                                .Kind = p.kind,
                                .Context = std::move(ctx)});
      // The limit spans the patterns, so when a file has too many definitions, those of the
      // earlier table rows are kept.
      if (static_cast<int>(out.size()) >= maximum) return out;
    }
  }
  return out;
}

std::vector<SymbolHit> findSymbol(std::string_view project_path, const FileList& list, std::string_view name) {
  std::vector<SymbolHit> hits;
  std::string root(project_path);
  if (!root.starts_with('/')) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return hits;
    root = base::JoinPath(cwd, root);
  }
  std::unique_ptr<char, decltype(&::free)> real(::realpath(root.c_str(), nullptr), &::free);
  if (!real) return hits;
  // One descriptor serves every reader and stays open until the workers are done. A project folder
  // that cannot be resolved or opened gives no hits rather than an error.
  base::UniqueFd root_fd(::open(real.get(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root_fd) return hits;

  struct Candidate {
    std::size_t index;
    std::string language;
    const std::vector<SymbolPattern>* patterns;
  };
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < list.files.size(); ++i) {
    if (skippedListedPath(list.lower[i])) continue;
    std::string language = detectLanguage(list.files[i]);
    // Files in a language without patterns are dropped before a worker is asked to open them.
    if (const auto* patterns = symbolPatterns(language)) candidates.push_back({i, std::move(language), patterns});
  }

  base::Executor& pool = base::SharedExecutor();
  for (std::size_t round = 0; round < candidates.size() && hits.size() < kMaxSymbolHits; round += kSymbolRound) {
    const std::size_t end = std::min(candidates.size(), round + kSymbolRound);
    // One slot per candidate. Claims do not overlap, so no two threads write the same slot and no
    // lock is needed.
    std::vector<std::vector<SymbolMatch>> found(end - round);
    std::atomic<std::size_t> next{round};
    auto work = [&] {
      CandidateReader reader(root, root_fd.get());
      // fetch_add hands out the old value as the claim. With 70 candidates the claims are 0, 32
      // and 64, the last one cut to 6 files; the next value, 96, ends the loop.
      for (std::size_t k = next.fetch_add(kSymbolClaim); k < end; k = next.fetch_add(kSymbolClaim)) {
        for (std::size_t j = k; j < std::min(end, k + kSymbolClaim); ++j) {
          const Candidate& cand = candidates[j];
          auto content = reader.Read(list.files[cand.index]);
          // Up to the full maximum per file, because a single file may have to supply all the
          // hits. The matches own their text, so reusing the reader's buffer does not touch them.
          if (content) found[j - round] = findSymbolInFile(*content, name, *cand.patterns, kMaxSymbolHits);
        }
      }
    };
    // This thread reads too, so the lookup moves on even when every worker is busy.
    const std::size_t helpers =
        std::min(pool.Threads(), (end - round + kSymbolClaim - 1) / kSymbolClaim) - 1;
    base::WaitGroup wg;
    for (std::size_t t = 0; t < helpers; ++t) {
      // Counted before posting, so Wait cannot return ahead of a task that has yet to start. If
      // the pool refuses the task, the count is taken back at once.
      wg.Add();
      if (!pool.Post([&] {
            work();
            wg.Done();
          })) {
        wg.Done();
      }
    }
    work();
    // The tasks hold references to this round's locals, so the round must not end before they do.
    // The wait also makes the slots ready for the merge.
    wg.Wait();
    // Merging by candidate index rather than by finishing time keeps the list's order, whichever
    // thread was faster.
    for (std::size_t j = round; j < end && hits.size() < kMaxSymbolHits; ++j) {
      for (SymbolMatch& m : found[j - round]) {
        if (hits.size() >= kMaxSymbolHits) break;
        hits.push_back({list.files[candidates[j].index], candidates[j].language, std::move(m)});
      }
    }
  }
  return hits;
}

}  // namespace filebrowser

namespace fb = filebrowser;
using Json = base::json::Value;

// The repository is kept by reference and must outlive the handler.
FileBrowserHandler::FileBrowserHandler(database::Repository& repo)
    : repo_(repo), cache_(std::make_unique<fb::FileListCache>()) {}

// Defined here, where FileListCache is a complete type; the public header just declares it, and
// unique_ptr could not delete it from there.
FileBrowserHandler::~FileBrowserHandler() = default;

void FileBrowserHandler::SetClockForTesting(std::function<std::chrono::steady_clock::time_point()> clock) {
  // Cached lists are dropped with the old cache. The pointer is swapped without a lock, so no
  // request may be running. An empty clock falls back to the steady clock.
  cache_ = std::make_unique<fb::FileListCache>(std::move(clock));
}

base::Status FileBrowserHandler::HandleSearchFiles(platform::http::Ctx& c) {
  auto project = repo_.GetProject(c.Param("id"));
  if (!project) return ReplyError(c, 404, "Project not found");
  const std::string q = c.Query("q");
  if (q.empty()) return ReplyError(c, 400, "q query parameter is required");
  // A malformed or absent limit becomes 20 instead of an error. The clamp runs on the wide value
  // before the cast to int; 0 and negative limits end as 1 in searchFiles.
  long long limit = fb::parseGoInt(c.Query("limit")).value_or(fb::kDefaultSearchLimit);
  limit = std::clamp<long long>(limit, 0, fb::kMaxSearchLimit);
  auto list = cache_->Get(project->Path);
  // Starts as null and becomes an array with the first push_back, so a search without hits answers
  // null, not an empty array.
  Json results = nullptr;
  for (fb::SearchHit& h : fb::searchFiles(*list, q, static_cast<int>(limit))) {
    Json r = Json::object();
    r["path"] = std::move(h.path);
    r["type"] = "file";
    r["score"] = std::round(h.score * 100) / 100;
    results.push_back(std::move(r));
  }
  Json body = Json::object();
  body["query"] = q;
  body["results"] = std::move(results);
  return ReplyJSON(c, 200, body);
}

base::Status FileBrowserHandler::HandleFindSymbol(platform::http::Ctx& c) {
  auto project = repo_.GetProject(c.Param("id"));
  if (!project) return ReplyError(c, 404, "Project not found");
  const std::string name = c.Query("name");
  if (name.empty()) return ReplyError(c, 400, "name query parameter is required");
  auto list = cache_->Get(project->Path);
  // Shares the cached list with the file search, so a file added since may stay unknown for up to
  // 5 seconds. Contents are read afresh on each lookup.
  Json results = nullptr;
  for (fb::SymbolHit& h : fb::findSymbol(project->Path, *list, name)) {
    Json r = Json::object();
    r["path"] = std::move(h.path);
    r["line"] = h.match.Line;
    r["column"] = h.match.Column;
    r["kind"] = std::move(h.match.Kind);
    r["context"] = std::move(h.match.Context);
    r["language"] = std::move(h.language);
    results.push_back(std::move(r));
  }
  Json body = Json::object();
  body["symbol"] = name;
  body["results"] = std::move(results);
  return ReplyJSON(c, 200, body);
}

void RegisterFileBrowser(platform::http::RouteGroup& api, FileBrowserHandler& h) {
  using C = platform::http::Ctx;
  // The returned function keeps a reference to the handler, which must therefore live as long as
  // the routes; the member pointer is copied.
  auto bind = [&h](base::Status (FileBrowserHandler::*fn)(C&)) { return [&h, fn](C& c) { return (h.*fn)(c); }; };
  api.Get("/projects/:id/files", bind(&FileBrowserHandler::HandleListFiles));
  api.Get("/projects/:id/files/read", bind(&FileBrowserHandler::HandleReadFile));
  api.Get("/projects/:id/files/download", bind(&FileBrowserHandler::HandleDownloadFile));
  api.Get("/projects/:id/files/raw", bind(&FileBrowserHandler::HandleRawFile));
  api.Get("/projects/:id/files/search", bind(&FileBrowserHandler::HandleSearchFiles));
  api.Get("/projects/:id/files/symbol", bind(&FileBrowserHandler::HandleFindSymbol));
}

}  // namespace rezaza::server::handlers
