#include "workspacetrust/script_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <set>

#include <openssl/evp.h>

#include "base/files.h"
#include "base/hex.h"
#include "base/unique_fd.h"
#include "workspacetrust/scanner.h"

namespace rezaza::workspacetrust::internal {
namespace {

constexpr std::string_view kMissing = "missing";
constexpr std::string_view kUnreadable = "unreadable";
constexpr std::string_view kTokenSeparators = "\t\n\r &(),;<>[]`{|}";
constexpr std::size_t kHashChunkBytes = 64 * 1024;

// Stands for the folder while a text is cut into words. The folder's own path is put in
// only afterwards, so blanks, quotes, "=" or ":" in it cannot split or cut the words that
// name files under it.
constexpr char kFolderMark = '\x1f';

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// `abs` (clean, absolute) relative to `folder` (clean, absolute); empty when it is the
// folder itself or lies outside it.
std::string relativeInside(std::string_view folder, std::string_view abs) {
  if (folder == "/") return abs.size() > 1 ? std::string(abs.substr(1)) : std::string();
  if (abs.size() <= folder.size() + 1 || !abs.starts_with(folder) || abs[folder.size()] != '/') return {};
  return std::string(abs.substr(folder.size() + 1));
}

struct EvpFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

class ScriptScanner {
 public:
  explicit ScriptScanner(const std::string& folder) : folder_(folder) {}

  void addReferences(const std::string& token) {
    // The same word always resolves the same way; a text that repeats one is looked at once.
    if (!seen_tokens_.insert(token).second) return;
    if (token.starts_with('~') || token.starts_with('-') || token.find("://") != std::string::npos) return;
    const std::string abs = token.starts_with('/') ? base::CleanPath(token) : base::JoinPath(folder_, token);
    const std::string rel = relativeInside(folder_, abs);
    if (rel.empty()) return;
    struct stat st {};
    if (::stat(abs.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode)) hashFile(rel, abs);
      return;
    }
    if (errno != ENOENT) return;
    // A word that merely names a command is no reference to a missing file.
    const bool looks_like_path = token.find('/') != std::string::npos && (token.starts_with('.') || token.starts_with('/'));
    if (!looks_like_path) return;
    addEntry(rel, kMissing);
    watch_.insert(abs);
  }

  void addHooksDir() {
    const std::string hooks = base::JoinPath(folder_, kHooksDir);
    struct stat st {};
    if (::stat(hooks.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    // The walk reports a linked folder inside as a link and does not enter it.
    base::Status walked = base::Walk(hooks, [&](const base::WalkEntry& entry, const base::Error* err) -> base::Result<base::WalkAction> {
      if (result_.over_limit) return base::WalkAction::kStop;
      if (err != nullptr) return base::WalkAction::kContinue;
      if (entry.is_dir()) {
        // Folders count against a bound of their own: each is watched, and a tree of
        // countless empty folders must not grow the scan without end.
        if (++hook_dirs_ > kMaxScriptFiles) {
          result_.over_limit = true;
          return base::WalkAction::kStop;
        }
        watch_.insert(entry.path);
        return base::WalkAction::kContinue;
      }
      const std::string rel = relativeInside(folder_, entry.path);
      if (rel.empty()) return base::WalkAction::kContinue;
      struct stat target {};
      if (::stat(entry.path.c_str(), &target) != 0) {
        addEntry(rel, kMissing);  // a broken link
      } else if (S_ISREG(target.st_mode)) {
        hashFile(rel, entry.path);
      }
      return base::WalkAction::kContinue;
    });
    (void)walked;  // the callback never fails; walk errors are passed over
  }

  ScriptScan finish() {
    result_.watch.assign(watch_.begin(), watch_.end());
    return std::move(result_);
  }

 private:
  // Adds a new entry while the table has room; past it the scan is over its limit.
  void addEntry(const std::string& rel, std::string_view value) {
    if (result_.table.contains(rel)) return;
    if (result_.table.size() >= kMaxScriptFiles) {
      result_.over_limit = true;
      return;
    }
    result_.table.emplace(rel, std::string(value));
  }

  void hashFile(const std::string& rel, const std::string& abs) {
    if (result_.table.contains(rel) || result_.over_limit) return;
    watch_.insert(abs);
    if (result_.table.size() >= kMaxScriptFiles) {
      result_.over_limit = true;
      return;
    }
    // Non-blocking, so that a FIFO put in the file's place after the status check cannot
    // stall the scan; only a regular file is read.
    base::UniqueFd fd(::open(abs.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return addEntry(rel, kUnreadable);
    std::unique_ptr<EVP_MD_CTX, EvpFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return addEntry(rel, kUnreadable);
    std::array<char, kHashChunkBytes> buf;
    // One byte past the budget is read so that a file reaching past it is noticed.
    std::size_t budget = kMaxScriptBytes + 1 - hashed_;
    while (budget > 0) {
      const ssize_t n = ::read(fd.get(), buf.data(), std::min(budget, buf.size()));
      if (n < 0) return addEntry(rel, kUnreadable);
      if (n == 0) break;
      const auto got = static_cast<std::size_t>(n);
      EVP_DigestUpdate(ctx.get(), buf.data(), got);
      hashed_ += got;
      budget -= got;
    }
    if (hashed_ > kMaxScriptBytes) {
      result_.over_limit = true;
      return;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1) return addEntry(rel, kUnreadable);
    addEntry(rel, base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), len)));
  }

  const std::string& folder_;
  ScriptScan result_;
  std::set<std::string> watch_;
  std::set<std::string> seen_tokens_;
  std::size_t hook_dirs_ = 0;  // folders met in .claude/hooks, itself included
  std::size_t hashed_ = 0;     // bytes read for hashing so far
};

}  // namespace

std::vector<std::string> candidateTokens(std::string_view text, std::string_view folder) {
  std::string s(text);
  const std::string mark(1, kFolderMark);
  replaceAll(s, "${CLAUDE_PROJECT_DIR}", mark);
  replaceAll(s, "$CLAUDE_PROJECT_DIR", mark);
  std::erase_if(s, [](char c) { return c == '"' || c == '\'' || c == '\\'; });
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = s.find_first_not_of(kTokenSeparators, pos);
    if (start == std::string::npos) break;
    std::size_t end = s.find_first_of(kTokenSeparators, start);
    if (end == std::string::npos) end = s.size();
    std::string_view word(s.data() + start, end - start);
    pos = end;
    if (const std::size_t eq = word.rfind('='); eq != std::string_view::npos) word.remove_prefix(eq + 1);
    if (const std::size_t colon = word.find(':'); colon != std::string_view::npos) word = word.substr(0, colon);
    while (!word.empty() && word.back() == '*') word.remove_suffix(1);
    if (word.empty()) continue;
    std::string token(word);
    replaceAll(token, mark, folder);
    out.push_back(std::move(token));
  }
  return out;
}

ScriptScan scanScripts(const std::string& folder, const std::vector<std::string>& texts) {
  ScriptScanner scanner(folder);
  for (const std::string& text : texts) {
    for (const std::string& token : candidateTokens(text, folder)) scanner.addReferences(token);
  }
  scanner.addHooksDir();
  return scanner.finish();
}

}  // namespace rezaza::workspacetrust::internal
