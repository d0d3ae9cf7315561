// The trust checker: whether a folder's own agent configuration may be loaded now. An
// approval holds while the folder's fingerprint equals the approved one; any edit of its
// settings, MCP file or referenced scripts makes it "changed" until a user approves again.
// The program's own edits of a trusted folder go through `WithOwnWrite`, which keeps the
// folder trusted when that edit is the only change.
//
// Threads: a Checker is safe from any thread and is meant to be shared (by every session
// and the REST layer). `mu_` guards only the cache of scans and is held for one lookup or
// one store; scans, status reads and database work run without it. Writes of Trust,
// WithOwnWrite and Revoke are serialised by the database, not by the checker.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "workspacetrust/inventory.h"
#include "workspacetrust/scanner.h"
#include "workspacetrust/store.h"

namespace rezaza::workspacetrust {

enum class Status {
  kNoConfig,   // "no_config": no configuration of its own, or no usable path
  kUntrusted,  // "untrusted": configuration without approval, or the scan failed
  kTrusted,    // "trusted": the approved fingerprint equals the current one
  kChanged,    // "changed": approved once, but the fingerprint differs now
};

// "no_config", "untrusted", "trusted" or "changed".
std::string_view StatusText(Status status);

struct Decision {
  Status status = Status::kNoConfig;
  std::string path;                            // canonical, or as given when it has none
  std::shared_ptr<const Inventory> inventory;  // may be null
  std::optional<Record> record;                // the stored approval, when there is one
};

// What Trust returns: the decision and, on failure, why nothing was approved.
struct TrustOutcome {
  Decision decision;
  base::Status error;
};

// A cached scan is used for at most this long after it finished.
inline constexpr std::chrono::seconds kScanCacheTTL{10};
// At most this many folders' scans are kept; past it expired and then the oldest go.
inline constexpr std::size_t kMaxCachedScans = 512;

// Kinds of the two fixed errors of Trust.
inline constexpr std::string_view kConfigChangedKind = "WorkspaceConfigChanged";
inline constexpr std::string_view kNoConfigKind = "WorkspaceNoConfig";
// "the folder's config changed since it was reviewed; review it again"
const base::Error& ErrConfigChanged();
// "the folder has no Claude config to trust"
const base::Error& ErrNoConfig();

class Checker {
 public:
  using Clock = std::chrono::steady_clock;

  // `db` may be null: then nothing is ever trusted, and Trust and Revoke fail.
  Checker(std::shared_ptr<TrustDatabase> db, Options opts);
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // The folder's inventory: the cached one (the same object) while it is younger than
  // kScanCacheTTL and no watched file's status changed, else a new scan. Errors: those of
  // Canonical and Scan (the cache then stays as it was).
  base::Result<std::shared_ptr<const Inventory>> Scan(std::string_view path);

  // The stored approval of exactly `path`; nullopt when there is none or no database.
  // Errors: the database's.
  base::Result<std::optional<Record>> Get(std::string_view path);

  // Never fails: a path that cannot be made canonical is "no_config"; a scan that fails is
  // "untrusted" with a substitute inventory whose fingerprint is "unreadable"; a failed
  // database read counts as no approval. An approval of the earlier fingerprint scheme
  // that matches is rewritten with the current fingerprint and counts as "trusted".
  Decision Decide(std::string_view path);

  // Approves the folder when `fingerprint` is exactly its current fingerprint (after a
  // fresh scan), recording `trusted_by`; returns the decision after the write. Errors:
  // "workspace trust store unavailable" without a database; ErrConfigChanged when the
  // fingerprint differs (with the current decision); ErrNoConfig when there is nothing to
  // approve; the database's error (with the decision before the write).
  TrustOutcome Trust(std::string_view path, std::string_view fingerprint, std::string_view trusted_by);

  // Runs `write`, the program's own edit of the folder's agent configuration, and keeps a
  // folder that was trusted before it trusted: the new fingerprint is approved for the
  // same user, but only when the write changed exactly one configuration file and nothing
  // else changed (no other file, no script). A folder not trusted before is never made
  // trusted. Returns the error of `write` (then nothing is stored) or of the approval.
  base::Status WithOwnWrite(std::string_view path, const std::function<base::Status()>& write);

  // Deletes the folder's approval; a folder never approved is no error. Errors:
  // "workspace trust store unavailable", those of Canonical, the database's.
  base::Status Revoke(std::string_view path);

  // Replaces the clock of the cache. Call before the checker is shared.
  void SetClockForTesting(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 private:
  struct CachedScan {
    std::string sig;  // the status signature taken right after the scan
    Clock::time_point at;
    std::shared_ptr<const Inventory> inv;
  };

  base::Result<std::shared_ptr<const Inventory>> scanCanonical(const std::string& canonical);
  void store(const std::string& canonical, CachedScan entry);
  void forget(const std::string& canonical);
  bool upgradeLegacy(Record& record, const Inventory& inventory);

  const std::shared_ptr<TrustDatabase> db_;
  const Options opts_;
  std::function<Clock::time_point()> now_;

  std::mutex mu_;  // Guards everything below.
  std::map<std::string, CachedScan, std::less<>> cache_;
};

namespace internal {

// The text the cache compares: per path (the folder's .claude/settings.json,
// .claude/settings.local.json, .mcp.json and .claude/hooks, then `watched`), "-|" when its
// status cannot be read, else its modification time (RFC 3339 in UTC with nanoseconds),
// ":", its size, ":", its mode text (-rw-r--r--) and "|". Links are followed.
std::string statSignature(std::string_view folder, const std::vector<std::string>& watched);

}  // namespace internal
}  // namespace rezaza::workspacetrust
