#include "workspacetrust/checker.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/files.h"
#include "base/time_text.h"
#include "base/try.h"

namespace rezaza::workspacetrust {
namespace {

constexpr std::string_view kUnreadableFingerprint = "unreadable";
constexpr std::string_view kStoreUnavailable = "workspace trust store unavailable";

// Go's text of a file mode: type letters (of "dalTLDpSugct") or "-", then rwx triples.
std::string modeText(mode_t m) {
  std::string out;
  if (S_ISDIR(m)) out += 'd';
  if (S_ISLNK(m)) out += 'L';
  if (S_ISBLK(m) || S_ISCHR(m)) out += 'D';
  if (S_ISFIFO(m)) out += 'p';
  if (S_ISSOCK(m)) out += 'S';
  if ((m & S_ISUID) != 0) out += 'u';
  if ((m & S_ISGID) != 0) out += 'g';
  if (S_ISCHR(m)) out += 'c';
  if ((m & S_ISVTX) != 0) out += 't';
  if (out.empty()) out += '-';
  constexpr std::string_view kRwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (m & (1u << (8 - i))) != 0 ? kRwx[static_cast<std::size_t>(i)] : '-';
  return out;
}

void appendStatus(std::string& out, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    out += "-|";
    return;
  }
  out += base::FormatRFC3339Nano(base::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).UTC());
  out += fmt::format(":{}:{}|", static_cast<long long>(st.st_size), modeText(st.st_mode));
}

// Which configuration files differ between two digest lists of the same folder.
std::size_t changedFiles(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return std::max(a.size(), b.size());
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size(); ++i) n += a[i] != b[i] ? 1 : 0;
  return n;
}

// Every script of `after` was already in `before` with the same content.
bool noNewOrChangedScripts(const Inventory& before, const Inventory& after) {
  std::map<std::string_view, std::string_view> known;
  for (const ScriptFile& s : before.Scripts) known.emplace(s.Path, s.SHA256);
  return std::all_of(after.Scripts.begin(), after.Scripts.end(), [&](const ScriptFile& s) {
    auto it = known.find(s.Path);
    return it != known.end() && it->second == s.SHA256;
  });
}

}  // namespace

std::string_view StatusText(Status status) {
  switch (status) {
    case Status::kNoConfig: return "no_config";
    case Status::kUntrusted: return "untrusted";
    case Status::kTrusted: return "trusted";
    case Status::kChanged: return "changed";
  }
  return "untrusted";
}

const base::Error& ErrConfigChanged() {
  static const base::Error err =
      base::Error::OfKind(kConfigChangedKind, "the folder's config changed since it was reviewed; review it again");
  return err;
}

const base::Error& ErrNoConfig() {
  static const base::Error err = base::Error::OfKind(kNoConfigKind, "the folder has no Claude config to trust");
  return err;
}

Checker::Checker(std::shared_ptr<TrustDatabase> db, Options opts)
    : db_(std::move(db)), opts_(std::move(opts)), now_([] { return Clock::now(); }) {}

base::Result<std::shared_ptr<const Inventory>> Checker::Scan(std::string_view path) {
  const std::string canonical = RZ_TRY(Canonical(path));
  return scanCanonical(canonical);
}

base::Result<std::shared_ptr<const Inventory>> Checker::scanCanonical(const std::string& canonical) {
  std::optional<CachedScan> hit;
  {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(canonical); it != cache_.end()) hit = it->second;
  }
  if (hit && now_() - hit->at < kScanCacheTTL && internal::statSignature(canonical, hit->inv->Watch) == hit->sig) {
    return hit->inv;
  }
  Inventory scanned = RZ_TRY(workspacetrust::Scan(canonical, opts_.RezazaBinaries));
  auto inv = std::make_shared<const Inventory>(std::move(scanned));
  store(canonical, CachedScan{.sig = internal::statSignature(canonical, inv->Watch), .at = now_(), .inv = inv});
  return inv;
}

void Checker::store(const std::string& canonical, CachedScan entry) {
  std::lock_guard lock(mu_);
  if (cache_.size() >= kMaxCachedScans && !cache_.contains(canonical)) {
    const Clock::time_point now = entry.at;
    std::erase_if(cache_, [&](const auto& kv) { return now - kv.second.at >= kScanCacheTTL; });
    if (cache_.size() >= kMaxCachedScans) {
      auto oldest = std::min_element(cache_.begin(), cache_.end(),
                                     [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
      cache_.erase(oldest);
    }
  }
  cache_.insert_or_assign(canonical, std::move(entry));
}

void Checker::forget(const std::string& canonical) {
  std::lock_guard lock(mu_);
  cache_.erase(canonical);
}

base::Result<std::optional<Record>> Checker::Get(std::string_view path) {
  if (!db_) return std::optional<Record>();
  return internal::getRecord(*db_, path);
}

Decision Checker::Decide(std::string_view path) {
  auto canonical = Canonical(path);
  if (!canonical.ok()) return Decision{.status = Status::kNoConfig, .path = std::string(path)};
  auto inv = scanCanonical(*canonical);
  if (!inv.ok()) {
    // A folder whose files cannot be read is never loaded.
    auto substitute = std::make_shared<Inventory>();
    substitute->Path = *canonical;
    substitute->Fingerprint = kUnreadableFingerprint;
    return Decision{.status = Status::kUntrusted, .path = *canonical, .inventory = std::move(substitute)};
  }
  Decision d{.status = Status::kNoConfig, .path = *canonical, .inventory = *inv};
  if ((*inv)->Fingerprint.empty()) return d;
  auto record = Get(*canonical);
  if (!record.ok() || !record->has_value()) {
    d.status = Status::kUntrusted;
    return d;
  }
  Record r = std::move(**record);
  d.status = r.Fingerprint == (*inv)->Fingerprint || upgradeLegacy(r, **inv) ? Status::kTrusted : Status::kChanged;
  d.record = std::move(r);
  return d;
}

bool Checker::upgradeLegacy(Record& record, const Inventory& inventory) {
  if (!db_ || record.Fingerprint.starts_with(kFingerprintPrefix) || inventory.LegacyFingerprint.empty() ||
      inventory.LegacyFingerprint != record.Fingerprint) {
    return false;
  }
  if (!Upsert(*db_, inventory.Path, inventory.Fingerprint, record.TrustedBy, &inventory).ok()) return false;
  record.Fingerprint = inventory.Fingerprint;
  return true;
}

TrustOutcome Checker::Trust(std::string_view path, std::string_view fingerprint, std::string_view trusted_by) {
  if (!db_) return TrustOutcome{.error = base::Error(std::string(kStoreUnavailable))};
  if (auto canonical = Canonical(path); canonical.ok()) forget(*canonical);
  Decision d = Decide(path);
  if (!HasConfig(d.inventory.get())) return TrustOutcome{.decision = std::move(d), .error = ErrNoConfig()};
  if (fingerprint != d.inventory->Fingerprint) return TrustOutcome{.decision = std::move(d), .error = ErrConfigChanged()};
  if (base::Status st = Upsert(*db_, d.path, fingerprint, trusted_by, d.inventory.get()); !st.ok()) {
    return TrustOutcome{.decision = std::move(d), .error = std::move(st)};
  }
  return TrustOutcome{.decision = Decide(path)};
}

base::Status Checker::WithOwnWrite(std::string_view path, const std::function<base::Status()>& write) {
  // The decision before the write rests on a fresh scan: a cached one could predate
  // someone else's edit, which the re-approval below would then approve unseen.
  auto canonical = Canonical(path);
  if (canonical.ok()) forget(*canonical);
  Decision before = Decide(path);
  // The files as they stand right before and right after the write tell what it wrote.
  const std::vector<std::string> pre_write = internal::configFileDigests(before.path);
  RZ_TRY(write());
  if (before.status != Status::kTrusted || !before.record || !before.inventory || !db_) return base::OkStatus();
  const std::vector<std::string> post_write = internal::configFileDigests(before.path);

  forget(before.path);
  Decision after = Decide(path);
  if (!HasConfig(after.inventory.get()) || after.status == Status::kTrusted) return base::OkStatus();
  // Re-approve only when the write changed exactly one file and that is the only change:
  // nothing else moved between the scan and the write or between the write and the
  // rescan, no script is new or different, and the path still names the same folder.
  const Inventory& was = *before.inventory;
  const Inventory& now = *after.inventory;
  const bool only_our_write = after.path == before.path && !now.ScriptsOverLimit &&
                              changedFiles(pre_write, post_write) == 1 &&
                              changedFiles(was.FileDigests, pre_write) == 0 &&
                              changedFiles(post_write, now.FileDigests) == 0 && noNewOrChangedScripts(was, now);
  if (!only_our_write) return base::OkStatus();
  return Upsert(*db_, after.path, now.Fingerprint, before.record->TrustedBy, &now);
}

base::Status Checker::Revoke(std::string_view path) {
  if (!db_) return base::Error(std::string(kStoreUnavailable));
  const std::string canonical = RZ_TRY(Canonical(path));
  const std::string args[] = {canonical};
  return db_->Exec(internal::kDeleteTrustRecord, args);
}

namespace internal {

std::string statSignature(std::string_view folder, const std::vector<std::string>& watched) {
  std::string out;
  for (std::string_view rel : {kSettingsFile, kLocalSettingsFile, kMcpFile, kHooksDir}) {
    appendStatus(out, base::JoinPath(folder, rel));
  }
  for (const std::string& path : watched) appendStatus(out, path);
  return out;
}

}  // namespace internal
}  // namespace rezaza::workspacetrust
