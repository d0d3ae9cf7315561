// The inside of the project file browser, shared by its handler files, its tests and its
// benchmark: path containment and the contained open, the file tables, the project file
// list with its cache, the file search and the symbol lookup.
//
// Threads: the free functions keep no state and are safe from any thread. FileListCache is
// safe from any thread; it never holds its lock while a list is made.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace rezaza::server::handlers::filebrowser {

// Kind of a containment failure; its message is the answer's text ("invalid project root",
// "invalid path", "path outside project root"), always answered with 400.
inline constexpr std::string_view kContainmentKind = "PathContainment";

// The value of an integer query parameter as Go's strconv.Atoi reads it (an optional sign
// and decimal digits, within 64 bits); nullopt for anything else.
std::optional<long long> parseGoInt(std::string_view text);

// The folder names that are never entered or listed as folders.
bool isSkippedDirName(std::string_view name);

// The lower-cased extension of the last element of `path`, dot included; "" without one.
std::string lowerExtension(std::string_view path);
// The language of a file name from the language table; "text" when it is not there.
std::string detectLanguage(std::string_view path);
// True when a NUL byte occurs within the first 512 bytes.
bool isBinaryContent(std::string_view bytes);

// True when `target` lies at or below `base`, lexically ("../x" is outside, "..data" inside).
bool pathWithin(std::string_view base, std::string_view target);
// `path` with its links resolved; missing trailing elements are kept as they are, appended
// to the deepest ancestor that resolves. A failure other than a missing file is returned.
base::Result<std::string> evalSymlinksAllowMissing(std::string_view path);

struct ResolvedPath {
  std::string path;       // the project root joined with the cleaned request
  std::string real_root;  // the root with its links resolved
  std::string rel;        // the resolved request relative to real_root ("" for the root)
};
// Confines `requested` to the project folder `root`, lexically and with links resolved.
// Errors have kContainmentKind.
base::Result<ResolvedPath> resolveProjectPath(std::string_view root, std::string_view requested);

struct OpenedPath {
  ResolvedPath where;
  base::UniqueFd fd;
  struct stat st {};
};
// resolveProjectPath, then opens the resolved path below the opened real root without
// following any link and without blocking (a FIFO opens at once), and stats the descriptor.
// A link met on the way (swapped in after the check) fails with kContainmentKind "path
// outside project root"; a missing element with kNotExistKind; other failures as the open
// or stat reports them.
base::Result<OpenedPath> openProjectPath(std::string_view root, std::string_view requested);
// Opens `rel` (relative to `real_root`) below the opened real root, as openProjectPath does;
// with `folder` every element must be a folder.
base::Result<base::UniqueFd> openBelowRealRoot(const std::string& real_root, std::string_view rel, bool folder);

// ---- the project file list ----

struct FileList {
  FileList() = default;
  FileList(const FileList&) = delete;  // `lower` points into `lower_text`
  FileList& operator=(const FileList&) = delete;

  std::vector<std::string> files;       // relative paths, "/" as separator
  std::vector<std::string_view> lower;  // the same, lower-cased, in `lower_text`
  std::string lower_text;
};

// The most paths the folder walk lists.
inline constexpr std::size_t kMaxWalkFiles = 20'000;
// How long a listed file list is served from the cache.
inline constexpr std::chrono::seconds kFileListTTL{5};

// A fresh list: `git ls-files` in the folder, else a walk in lexical order that enters no
// skipped or dot-folder, follows no link and stops at kMaxWalkFiles paths.
std::shared_ptr<const FileList> listProjectFiles(std::string_view project_path);

// The lists by project path, each served for kFileListTTL.
class FileListCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit FileListCache(Clock clock = {});

  std::shared_ptr<const FileList> Get(const std::string& project_path);

 private:
  struct Entry {
    std::shared_ptr<const FileList> files;
    std::chrono::steady_clock::time_point at;
  };
  const Clock clock_;
  std::mutex mu_;  // Guards everything below.
  std::map<std::string, Entry> entries_;
};

// ---- file search ----

struct SearchHit {
  std::string path;
  double score = 0;
};
// The most hits a search answers, and its default.
inline constexpr int kMaxSearchLimit = 100;
inline constexpr int kDefaultSearchLimit = 20;
// The hits for `query` (matched lower-cased), best first, at most `limit` (clamped to
// 1..kMaxSearchLimit).
std::vector<SearchHit> searchFiles(const FileList& list, std::string_view query, int limit);

// ---- symbol lookup ----

inline constexpr int kMaxSymbolHits = 20;
inline constexpr std::size_t kMaxSymbolFileBytes = 1u << 20;
inline constexpr std::size_t kSymbolContextBytes = 120;

struct SymbolPattern;
// The definition patterns of a language, in table order; null for a language without any.
const std::vector<SymbolPattern>* symbolPatterns(std::string_view language);

struct SymbolMatch {
  int Line = 0;
  int Column = 0;
  std::string Kind;
  std::string Context;
};
// The byte offset at which each line of `text` begins.
std::vector<std::size_t> lineStartOffsets(std::string_view text);
// The definitions of exactly `name` in `content`, at most `maximum`, grouped by pattern.
std::vector<SymbolMatch> findSymbolInFile(std::string_view content, std::string_view name,
                                          const std::vector<SymbolPattern>& patterns, int maximum);

struct SymbolHit {
  std::string path;
  std::string language;
  SymbolMatch match;
};
// The definitions of `name` in the listed files of the project at `project_path`, at most
// kMaxSymbolHits, in list order. Candidates are read on several threads, each opened below
// the project's real root: a link out of the project is skipped.
std::vector<SymbolHit> findSymbol(std::string_view project_path, const FileList& list, std::string_view name);

}  // namespace rezaza::server::handlers::filebrowser
