#include "policy/rule_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <optional>
#include <vector>

#include "base/files.h"
#include "policy/policy_text.h"

namespace rezaza::server::agents::internal {
namespace {

// As many links as Go's filepath.EvalSymlinks follows before giving up.
constexpr int kMaxSymlinks = 255;

std::vector<std::string> splitRulePathElements(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string resolvedParentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::string readSymlinkText(const std::string& path) {
  std::string buf(256, '\0');
  while (true) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::string trimDirGlob(std::string_view text) {
  std::string t(TrimSpace(text));
  while (true) {
    const std::string before = t;
    if (t.size() > 1 && t.ends_with("**")) t.resize(t.size() - 2);
    if (t.ends_with('*')) t.pop_back();
    while (t.ends_with('/')) t.pop_back();
    if (t == before) return t;
  }
}

base::Result<std::string> expandRulePath(std::string_view path) {
  std::string expanded(path);
  if (path == "~" || path.starts_with("~/")) {
    auto home = base::HomeDir();
    if (!home.ok()) return home.error();
    expanded = *home + std::string(path.substr(1));
  }
  if (!expanded.starts_with('/')) return base::Error("directory must be an absolute path");
  return base::CleanPath(expanded);
}

namespace {

// Walks the path element by element with lstat, splicing in the text of every link met
// (relative links against the resolved folder holding them). Unlike realpath, a missing
// element does not make the whole path unresolvable: it and the rest are kept as written.
// A link whose target is missing is followed all the same, since opening the path for
// writing would create that target. Nullopt only for a loop of links.
std::optional<std::string> resolveExisting(const std::string& cleaned) {
  std::deque<std::string> pending;
  for (std::string& e : splitRulePathElements(cleaned)) pending.push_back(std::move(e));
  std::string resolved = "/";
  int links = 0;
  while (!pending.empty()) {
    std::string element = std::move(pending.front());
    pending.pop_front();
    if (element == ".") continue;
    if (element == "..") {
      resolved = resolvedParentOf(resolved);
      continue;
    }
    std::string candidate = base::JoinPath(resolved, element);
    struct stat st {};
    const bool exists = ::lstat(candidate.c_str(), &st) == 0;
    if (!exists || !S_ISLNK(st.st_mode)) {
      resolved = std::move(candidate);
      if (!exists) break;
      continue;
    }
    if (++links > kMaxSymlinks) return std::nullopt;
    const std::string target = readSymlinkText(candidate);
    if (target.empty()) {
      resolved = std::move(candidate);
      break;
    }
    std::vector<std::string> parts = splitRulePathElements(target);
    pending.insert(pending.begin(), parts.begin(), parts.end());
    if (target.starts_with('/')) resolved = "/";
  }
  for (const std::string& rest : pending) resolved = base::JoinPath(resolved, rest);
  return resolved;
}

}  // namespace

std::string resolvePathForMatch(std::string_view path) {
  const std::string cleaned = base::CleanPath(path);
  if (!cleaned.starts_with('/')) return cleaned;
  // After a loop of links, fall back to the nearest ancestor that resolves, keeping the
  // elements below it as written.
  std::string ancestor = cleaned;
  std::string tail;
  while (true) {
    if (auto resolved = resolveExisting(ancestor)) {
      return tail.empty() ? *resolved : base::JoinPath(*resolved, tail);
    }
    if (ancestor == "/") return cleaned;
    const auto slash = ancestor.rfind('/');
    tail = base::JoinPath(ancestor.substr(slash + 1), tail);
    ancestor = slash == 0 ? "/" : ancestor.substr(0, slash);
  }
}

bool hasDotDotElement(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

bool isWithin(std::string_view child, std::string_view parent) {
  const std::string c = base::CleanPath(child);
  const std::string p = base::CleanPath(parent);
  if (c.starts_with('/') != p.starts_with('/')) return false;
  if (c == p || p == "/") return true;
  const std::vector<std::string> ce = splitRulePathElements(c);
  const std::vector<std::string> pe = splitRulePathElements(p);
  // "." has no elements; a cleaned relative path has ".." only at its start.
  const std::vector<std::string> pe_eff = p == "." ? std::vector<std::string>{} : pe;
  const std::vector<std::string> ce_eff = c == "." ? std::vector<std::string>{} : ce;
  if (ce_eff.size() < pe_eff.size()) return false;
  for (std::size_t i = 0; i < pe_eff.size(); ++i) {
    if (ce_eff[i] != pe_eff[i]) return false;
  }
  return ce_eff.size() == pe_eff.size() || ce_eff[pe_eff.size()] != "..";
}

}  // namespace rezaza::server::agents::internal
