#include "server/handlers/rtk_tracking_db.h"

#include <sqlite3.h>

#include <utility>

#include <fmt/format.h>

#include "base/time_text.h"

namespace rezaza::server::handlers {
namespace {

// How many SQLite steps run between two looks at the request's context.
constexpr int kProgressSteps = 1000;

constexpr std::string_view kTotalsSQL =
    "SELECT COUNT(*), COALESCE(SUM(input_tokens), 0), COALESCE(SUM(output_tokens), 0), "
    "COALESCE(SUM(saved_tokens), 0), COALESCE(SUM(exec_time_ms), 0), COALESCE(AVG(savings_pct), 0) "
    "FROM commands WHERE timestamp >= ?1 AND (?2 = '' OR project_path GLOB ?2)";
constexpr std::string_view kRecentSQL =
    "SELECT timestamp, original_cmd, saved_tokens, savings_pct, COALESCE(exec_time_ms, 0) "
    "FROM commands WHERE timestamp >= ?1 AND (?2 = '' OR project_path GLOB ?2) ORDER BY id DESC LIMIT ?3";

std::string columnText(sqlite3_stmt* stmt, int i) {
  const unsigned char* text = sqlite3_column_text(stmt, i);
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text),
                                                       static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
}

}  // namespace

struct TrackingDB::Impl {
  sqlite3* db = nullptr;
  base::ContextPtr ctx;
  ~Impl() {
    if (db != nullptr) sqlite3_close_v2(db);
  }

  base::Error lastError(std::string_view what) const { return base::Error(fmt::format("{}: {}", what, sqlite3_errmsg(db))); }

  // A prepared statement of the window's two parameters, finalized by its owner.
  base::Result<sqlite3_stmt*> prepare(std::string_view sql, const TrackingWindow& window) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
      return lastError("prepare");
    const std::string pattern = window.project_prefix.empty() ? std::string() : GlobPrefixPattern(window.project_prefix);
    sqlite3_bind_text(stmt, 1, window.since.data(), static_cast<int>(window.since.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, pattern.data(), static_cast<int>(pattern.size()), SQLITE_TRANSIENT);
    return stmt;
  }
};

std::string ShortenCommand(std::string_view cmd) {
  if (cmd.size() <= kMaxShownCommandBytes) return std::string(cmd);
  std::size_t cut = kMaxShownCommandBytes - 3;
  // Back off over continuation bytes, so the cut falls between two characters.
  while (cut > 0 && (static_cast<unsigned char>(cmd[cut]) & 0xC0) == 0x80) --cut;
  return std::string(cmd.substr(0, cut)) + "...";
}

std::string GlobPrefixPattern(std::string_view prefix) {
  std::string out;
  out.reserve(prefix.size() + 1);
  for (char ch : prefix) {
    if (ch == '*' || ch == '?' || ch == '[') {
      out += '[';
      out += ch;
      out += ']';
    } else {
      out += ch;
    }
  }
  out += '*';
  return out;
}

TrackingDB::TrackingDB(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TrackingDB::TrackingDB(TrackingDB&&) noexcept = default;
TrackingDB& TrackingDB::operator=(TrackingDB&&) noexcept = default;
TrackingDB::~TrackingDB() = default;

base::Result<TrackingDB> TrackingDB::Open(const std::string& path, base::ContextPtr ctx) {
  auto impl = std::make_unique<Impl>();
  impl->ctx = std::move(ctx);
  // A plain file name (no URI), so nothing in the path can add open parameters.
  if (sqlite3_open_v2(path.c_str(), &impl->db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    base::Error err = impl->db != nullptr ? impl->lastError("open") : base::Error("open: out of memory");
    return err;
  }
  sqlite3_busy_timeout(impl->db, static_cast<int>(kTrackingDBBusyTimeout.count()));
  sqlite3_progress_handler(
      impl->db, kProgressSteps,
      [](void* self) { return static_cast<Impl*>(self)->ctx != nullptr && static_cast<Impl*>(self)->ctx->Done() ? 1 : 0; },
      impl.get());
  if (sqlite3_exec(impl->db, "PRAGMA query_only = 1", nullptr, nullptr, nullptr) != SQLITE_OK)
    return impl->lastError("query_only");
  // The ping: the file must be a database whose schema can be read.
  if (sqlite3_exec(impl->db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK)
    return impl->lastError("ping");
  return TrackingDB(std::move(impl));
}

base::Result<TrackingTotals> TrackingDB::Totals(const TrackingWindow& window) {
  auto stmt = impl_->prepare(kTotalsSQL, window);
  if (!stmt) return stmt.error();
  TrackingTotals t;
  const int rc = sqlite3_step(*stmt);
  if (rc == SQLITE_ROW) {
    t.Commands = sqlite3_column_int64(*stmt, 0);
    t.InputTokens = sqlite3_column_int64(*stmt, 1);
    t.OutputTokens = sqlite3_column_int64(*stmt, 2);
    t.SavedTokens = sqlite3_column_int64(*stmt, 3);
    t.TotalTimeMs = sqlite3_column_int64(*stmt, 4);
    t.SavingsPct = sqlite3_column_double(*stmt, 5);
  }
  base::Error err = rc == SQLITE_ROW || rc == SQLITE_DONE ? base::Error() : impl_->lastError("aggregate");
  sqlite3_finalize(*stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return err;
  return t;
}

base::Result<std::vector<TrackedCommand>> TrackingDB::Recent(const TrackingWindow& window) {
  auto stmt = impl_->prepare(kRecentSQL, window);
  if (!stmt) return stmt.error();
  sqlite3_bind_int(*stmt, 3, kRecentCommandLimit);
  std::vector<TrackedCommand> out;
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(*stmt)) == SQLITE_ROW) {
    TrackedCommand cmd;
    if (auto ts = base::ParseRFC3339(columnText(*stmt, 0)); ts) cmd.Timestamp = *ts;
    cmd.OriginalCmd = ShortenCommand(columnText(*stmt, 1));
    cmd.SavedTokens = sqlite3_column_int64(*stmt, 2);
    cmd.SavingsPct = sqlite3_column_double(*stmt, 3);
    cmd.ExecTimeMs = sqlite3_column_int64(*stmt, 4);
    out.push_back(std::move(cmd));
  }
  base::Error err = rc == SQLITE_DONE ? base::Error() : impl_->lastError("recent commands");
  sqlite3_finalize(*stmt);
  if (rc != SQLITE_DONE) return err;
  return out;
}

}  // namespace rezaza::server::handlers
