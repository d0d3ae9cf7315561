#include "base/glob.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

#include "base/files.h"
#include "base/utf8.h"
#include "base/try.h"

namespace rezaza::base {
namespace {

Error BadPatternError() { return Error::OfKind(kBadPatternKind, "syntax error in pattern"); }

struct GlobChunk {
  bool star;
  std::string_view chunk;
  std::string_view rest;
};

// Splits off the leading stars and the run of pattern up to the next star outside a class.
GlobChunk ScanGlobChunk(std::string_view pattern) {
  bool star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool in_range = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      in_range = true;
    } else if (c == ']') {
      in_range = false;
    } else if (c == '*' && !in_range) {
      break;
    }
  }
  return {star, pattern.substr(0, i), pattern.substr(i)};
}

// One character of a class, with its escape; fails on a malformed class.
Result<char32_t> GlobGetEsc(std::string_view* chunk) {
  std::string_view c = *chunk;
  if (c.empty() || c[0] == '-' || c[0] == ']') return BadPatternError();
  if (c[0] == '\\') {
    c.remove_prefix(1);
    if (c.empty()) return BadPatternError();
  }
  auto [r, n] = DecodeRune(c);
  c.remove_prefix(n);
  if ((r == kRuneError && n == 1) || c.empty()) return BadPatternError();
  *chunk = c;
  return r;
}

struct GlobChunkMatch {
  bool ok;
  std::string_view rest;
};

// Matches `chunk` against the start of `s`. After a mismatch it keeps going over the chunk
// only to check that the pattern is well formed.
Result<GlobChunkMatch> MatchGlobChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          auto [rr, n] = DecodeRune(s);
          r = rr;
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        while (true) {
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo = RZ_TRY(GlobGetEsc(&chunk));
          char32_t hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            hi = RZ_TRY(GlobGetEsc(&chunk));
          }
          if (lo <= r && r <= hi) match = true;
          ++nrange;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          s.remove_prefix(DecodeRune(s).width);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return BadPatternError();
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
    }
  }
  if (failed) return GlobChunkMatch{false, {}};
  return GlobChunkMatch{true, s};
}

bool GlobHasMeta(std::string_view path) { return path.find_first_of("*?[\\") != std::string_view::npos; }

// Appends the names of `dir` that match `pattern`.
Status GlobDir(const std::string& dir, std::string_view pattern, std::vector<std::string>* matches) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return OkStatus();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return OkStatus();
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (RZ_TRY(GlobMatch(pattern, name))) matches->push_back(JoinPath(dir, name));
  }
  return OkStatus();
}

constexpr int kMaxGlobDepth = 10000;  // bounds the recursion over pattern folders

Result<std::vector<std::string>> GlobDepth(std::string_view pattern, int depth) {
  RZ_TRY(GlobMatch(pattern, ""));  // refuse a malformed pattern before touching the disk
  if (depth == kMaxGlobDepth) return BadPatternError();
  std::vector<std::string> matches;
  if (!GlobHasMeta(pattern)) {
    struct stat st;
    if (::lstat(std::string(pattern).c_str(), &st) == 0) matches.emplace_back(pattern);
    return matches;
  }
  size_t slash = pattern.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? "" : pattern.substr(0, slash + 1);
  std::string_view file = pattern.substr(dir.size());
  std::string clean_dir = dir.empty() ? "." : dir == "/" ? "/" : std::string(dir.substr(0, dir.size() - 1));
  if (!GlobHasMeta(clean_dir)) {
    RZ_TRY(GlobDir(clean_dir, file, &matches));
    return matches;
  }
  if (clean_dir == pattern) return BadPatternError();
  std::vector<std::string> dirs = RZ_TRY(GlobDepth(clean_dir, depth + 1));
  for (const auto& d : dirs) RZ_TRY(GlobDir(d, file, &matches));
  return matches;
}

}  // namespace

Result<bool> GlobMatch(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    GlobChunk c = ScanGlobChunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) {
      // A trailing star matches the rest of the name unless it holds a '/'.
      return name.find('/') == std::string_view::npos;
    }
    auto first = MatchGlobChunk(c.chunk, name);
    // The last chunk must use up the name; an earlier one may leave some for the next.
    if (first.ok() && first->ok && (first->rest.empty() || !pattern.empty())) {
      name = first->rest;
      continue;
    }
    if (!first.ok()) return first.error();
    bool advanced = false;
    if (c.star) {
      // Let the star take i+1 bytes, never a '/'.
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        auto m = MatchGlobChunk(c.chunk, name.substr(i + 1));
        if (m.ok() && m->ok) {
          if (pattern.empty() && !m->rest.empty()) continue;
          name = m->rest;
          advanced = true;
          break;
        }
        if (!m.ok()) return m.error();
      }
    }
    if (advanced) continue;
    // No match; still report a malformed remainder of the pattern.
    while (!pattern.empty()) {
      GlobChunk rest = ScanGlobChunk(pattern);
      pattern = rest.rest;
      RZ_TRY(MatchGlobChunk(rest.chunk, ""));
    }
    return false;
  }
  return name.empty();
}

Result<std::vector<std::string>> Glob(std::string_view pattern) { return GlobDepth(pattern, 0); }

}  // namespace rezaza::base
