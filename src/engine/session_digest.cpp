/*
 * Serves digest polls from stored rows and refreshes stale ones behind the caller's back, so a
 * poll does not wait for a generation. `Digests` turns the request ids into canonical UUIDs, loads
 * their rows in one query and, when asked to, queues a job for each session that
 * `shouldRegenerate` accepts. A worker takes the job through `run` and `runJob`, which gather the
 * input, call the generator, clean the answer and upsert it, and a later poll then reads the new
 * row. The poll side and the workers meet in the queue, the table and `pending_`, which `enqueue`
 * fills and `run` clears.
 */
#include "engine/session_digest.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/catching.h"
#include "base/try.h"
#include "base/json.h"
#include "base/uuid.h"
#include "database/sql/time_column.h"
#include "logging/logger.h"
#include "engine/stored_options.h"
#include "engine/tool_input_summary.h"

namespace rezaza::server::agents {
namespace {

// Left open on purpose: `loadMany` appends one placeholder per id and the closing bracket, so
// three ids end in `(?,?,?)`.
constexpr std::string_view kLoadDigestsPrefix =
    "SELECT session_id, summary, tags, source_version, updated_at\n\t\tFROM session_digests WHERE session_id IN (";
constexpr std::string_view kSaveDigest =
    "INSERT INTO session_digests (session_id, summary, tags, source_version, updated_at)\n\t\tVALUES (?, ?, ?, ?, "
    "?)\n\t\tON CONFLICT(session_id) DO UPDATE SET summary = excluded.summary, tags = excluded.tags,\n\t\t\t"
    "source_version = excluded.source_version, updated_at = excluded.updated_at";
// Tag popularity is therefore measured over the 200 most recently updated digests, not the whole
// table.
constexpr std::string_view kRecentTags = "SELECT tags FROM session_digests ORDER BY updated_at DESC LIMIT 200";

// A stored JSON array of texts; anything else gives an empty list.
std::vector<std::string> DecodeTags(const std::string& text) {
  std::vector<std::string> tags;
  auto parsed = base::json::Parse(text);
  if (!parsed || !parsed->is_array()) return tags;
  for (const auto& item : *parsed) {
    if (!item.is_string()) return {};
    tags.push_back(item.get<std::string>());
  }
  return tags;
}

// The last element of a folder path ("" for none).
std::string LastPathElement(const std::string& dir) {
  // Trailing slashes go first, though a lone "/" is kept: "/home/u/app//" gives "app", "/" gives
  // "" and "app" without a slash is returned whole.
  std::string_view d = dir;
  while (d.size() > 1 && d.back() == '/') d.remove_suffix(1);
  if (d.empty()) return "";
  std::size_t slash = d.rfind('/');
  return std::string(slash == std::string_view::npos ? d : d.substr(slash + 1));
}

}  // namespace

SessionDigestService::SessionDigestService(database::sql::Pool db, SessionStorage* storage, DigestGenerator generate)
    : db_(std::move(db)), storage_(storage), generate_(std::move(generate)) {}

// The worker tasks hold a raw pointer to this object, so they have to be joined while the queue,
// the mutexes and the maps still exist.
SessionDigestService::~SessionDigestService() {
  queue_.Close();
  workers_.clear();  // cancels a running generation and joins
}

std::unique_ptr<SessionDigestService> NewSessionDigestService(database::sql::Pool db, SessionStorage* storage,
                                                              DigestGenerator generate) {
  if (!generate) generate = ClaudeDigestGenerator;
  std::unique_ptr<SessionDigestService> service(
      new SessionDigestService(std::move(db), storage, std::move(generate)));
  for (int i = 0; i < kDigestWorkers; ++i) {
    service->workers_.emplace_back(base::Background(),
                                   [raw = service.get()](const base::ContextPtr& ctx) { raw->work(ctx); });
  }
  return service;
}

void SessionDigestService::SetNowForTesting(std::function<base::Time()> now) {
  std::lock_guard lock(now_mu_);
  now_ = std::move(now);
}

// The replacement clock runs with `now_mu_` held, so it must not call back into
// `SetNowForTesting`. Callers here read the time before they take `mu_`, which keeps the two locks
// from nesting.
base::Time SessionDigestService::now() const {
  std::lock_guard lock(now_mu_);
  return now_ ? now_() : base::Time::Now();
}

std::map<std::string, SessionDigest> SessionDigestService::Digests(const std::vector<DigestRequest>& requests,
                                                                    bool regenerate) {
  // Pairs each request with its canonical id: lookups and jobs use the canonical form, while the
  // answer is keyed by the text the caller sent. Two spellings of one UUID thus get an entry each.
  std::vector<std::pair<const DigestRequest*, std::string>> valid;
  std::vector<std::string> ids;
  for (const auto& request : requests) {
    auto id = base::ParseUUID(request.ID);
    if (!id) continue;
    valid.emplace_back(&request, *id);
    ids.push_back(*id);
  }
  const std::map<std::string, SessionDigest> stored = loadMany(ids);

  std::map<std::string, SessionDigest> out;
  for (const auto& [request, id] : valid) {
    auto found = stored.find(id);
    const SessionDigest* digest = found == stored.end() ? nullptr : &found->second;
    bool pending = false;
    // When the queue is full, `enqueue` returns false and the entry is not marked pending; a
    // session that also has no digest is then left out of the answer.
    if (regenerate && shouldRegenerate(id, request->Version, digest)) {
      pending = enqueue(id, request->Version);
    } else {
      std::lock_guard lock(mu_);
      pending = pending_.contains(id);
    }
    if (!digest && !pending) continue;
    // A stale digest is still returned while its replacement is being made, with its old `Version`
    // beside `Pending`.
    SessionDigest entry = digest ? *digest : SessionDigest{};
    entry.SessionID = request->ID;
    entry.Pending = pending;
    out[request->ID] = std::move(entry);
  }
  return out;
}

// Tests run from cheap to time-based: a version such as "1:idle" has too few messages, and an
// unchanged version needs no new digest. The two throttles cover different cases. `attempts_`
// holds back a session whose job failed and so left no newer row; the age of the stored row counts
// from the end of a job. With a digest, a job queued at 0 s and stored at 80 s, a poll at 200 s
// passes the first (200 >= 180) but not the second (120 < 180); from 260 s both pass.
bool SessionDigestService::shouldRegenerate(std::string_view session_id, std::string_view version,
                                            const SessionDigest* stored) {
  if (internal::versionMessageCount(version) <= 1) return false;
  if (stored && stored->Version == version) return false;
  const base::Time current = now();
  {
    std::lock_guard lock(mu_);
    if (pending_.contains(session_id)) return false;
    if (auto it = attempts_.find(session_id); it != attempts_.end()) {
      const auto wait = stored ? kDigestRetryInterval : kDigestFirstRetryInterval;
      if (current.Sub(it->second) < wait) return false;
    }
  }
  if (stored && current.Sub(stored->UpdatedAt) < kDigestRetryInterval) return false;
  return true;
}

bool SessionDigestService::enqueue(const std::string& session_id, const std::string& version) {
  const base::Time current = now();
  std::lock_guard lock(mu_);
  // Sending and marking share one hold of `mu_`. A worker may pick the job up at once, but `run`
  // needs the same lock to erase the mark, so the erase cannot come before the insert and leave
  // the session pending for good. A refused send records no attempt, so the next poll may try
  // again.
  if (!queue_.TrySend(Job{.id = session_id, .version = version})) return false;
  pending_.insert(session_id);
  attempts_[session_id] = current;
  return true;
}

void SessionDigestService::work(const base::ContextPtr& ctx) {
  while (true) {
    auto job = queue_.Receive(ctx);
    if (!job) return;
    run(ctx, *job);
  }
}

void SessionDigestService::run(const base::ContextPtr& ctx, const Job& job) {
  // A failure thrown by the job ends up in `outcome`, so the erase below still happens; a mark
  // left behind would make `shouldRegenerate` refuse the session from then on.
  auto outcome = base::Catching("digest", [&] { runJob(ctx, job); });
  if (!outcome) logging::Error("Session digest panic for {}: {}", job.id, outcome.error().message());
  std::lock_guard lock(mu_);
  pending_.erase(job.id);
}

// Failures are logged and the job is dropped; another try comes only from a later poll, once the
// throttles allow it.
void SessionDigestService::runJob(const base::ContextPtr& ctx, const Job& job) {
  auto input = buildInput(job.id);
  if (!input) {
    logging::Debug("Session digest: cannot read session {}: {}", job.id, input.error().message());
    return;
  }
  auto [deadline_ctx, cancel] = base::WithTimeout(ctx, kDigestGenerateTimeout);
  auto answer = generate_(deadline_ctx, *input);
  cancel();
  if (!answer) {
    logging::Warning("Session digest for {} failed: {}", job.id, answer.error().message());
    return;
  }
  DigestAnswer clean = internal::cleanDigest(std::move(*answer));
  // Nothing is written for an empty summary, so an earlier digest stays in place.
  if (clean.Summary.empty()) return;
  // Stored under the version the job was asked for, even if the session has grown since; the next
  // poll then brings a different version and finds the digest stale.
  if (auto saved = save(clean, job.version, job.id); !saved) {
    logging::Warning("Failed to save session digest for {}: {}", job.id, saved.error().message());
  }
}

std::map<std::string, SessionDigest> SessionDigestService::loadMany(const std::vector<std::string>& session_ids) {
  std::map<std::string, SessionDigest> out;
  if (session_ids.empty()) return out;
  std::string sql(kLoadDigestsPrefix);
  std::vector<database::sql::Arg> args;
  for (std::size_t i = 0; i < session_ids.size(); ++i) {
    sql += i == 0 ? "?" : ",?";
    args.emplace_back(session_ids[i]);
  }
  sql += ")";
  auto rows = db_.QueryArgs(sql, args);
  // A failed query looks to `Digests` like sessions without digests, so the poll still gets an
  // answer.
  if (!rows) {
    logging::Debug("Failed to load session digests: {}", rows.error().message());
    return out;
  }
  for (const auto& row : *rows) {
    std::string id, summary, tags;
    SessionDigest digest;
    if (!row.Scan(id, summary, tags, digest.Version, digest.UpdatedAt)) continue;
    // Keys must be in canonical form, because `Digests` looks them up that way.
    auto canonical = base::ParseUUID(id);
    if (!canonical) continue;
    digest.SessionID = *canonical;
    digest.Summary = std::move(summary);
    digest.Tags = DecodeTags(tags);
    out[*canonical] = std::move(digest);
  }
  if (auto err = rows->Err(); !err) logging::Debug("Failed to load session digests: {}", err.error().message());
  return out;
}

base::Status SessionDigestService::save(const DigestAnswer& answer, std::string_view version,
                                        std::string_view session_id) {
  // Starts as an array so that no tags are stored as `[]`, which `DecodeTags` accepts.
  base::json::Value tags = base::json::Value::array();
  for (const auto& tag : answer.Tags) tags.push_back(tag);
  std::string tags_text = RZ_TRY(base::json::Marshal(tags));
  std::string id = RZ_TRY(base::ParseUUID(session_id));
  RZ_TRY(db_.Exec(kSaveDigest, id, answer.Summary, tags_text, std::string(version),
                  database::sql::StoredTimeText(now())));
  return base::OkStatus();
}

std::vector<std::string> SessionDigestService::knownTags(std::size_t limit) {
  auto rows = db_.Query(kRecentTags);
  if (!rows) return {};
  std::map<std::string, std::int64_t> counts;
  for (const auto& row : *rows) {
    std::string text;
    if (!row.Scan(text)) continue;
    auto parsed = base::json::Parse(text);
    if (!parsed || !parsed->is_array()) continue;
    // The row's tags are collected before they are counted, so a row with one non-text element
    // adds nothing instead of a part.
    std::vector<std::string> tags;
    bool readable = true;
    for (const auto& item : *parsed) {
      if (!item.is_string()) {
        readable = false;
        break;
      }
      tags.push_back(item.get<std::string>());
    }
    if (!readable) continue;
    for (auto& tag : tags) ++counts[tag];
  }
  if (!rows->Err()) return {};
  std::vector<std::pair<std::string, std::int64_t>> sorted(counts.begin(), counts.end());
  // The map yields tags by name and the stable sort keeps that order among equal counts: api 2, db
  // 3, ui 2 becomes db, api, ui, and a limit of 2 cuts ui.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  for (auto& [tag, count] : sorted) {
    if (out.size() == limit) break;
    out.push_back(tag);
  }
  return out;
}

// Only a missing store, an unreadable session or unreadable latest messages fail the job. Bad
// options or a failed read of the first messages just leave `Project` or `Task` empty.
base::Result<DigestInput> SessionDigestService::buildInput(std::string_view session_id) {
  if (!storage_) return base::Error("no session store");
  SessionMetadata session = RZ_TRY(storage_->GetSession(session_id));
  DigestInput input;
  input.KnownTags = knownTags(kDigestKnownTags);
  input.Branch = session.GitBranch;
  input.Status = std::string(session.Status);
  if (!session.OptionsJSON.empty()) {
    // Only the folder is read here, so the connector key that opens a stored provider key is
    // not needed.
    if (auto options = UnmarshalStoredOptions(session.OptionsJSON, nullptr);
        options && options->WorkingDirectory && !options->WorkingDirectory->empty()) {
      input.Project = LastPathElement(*options->WorkingDirectory);
    }
  }
  // The task is the first user message with text among the opening messages; user messages that
  // yield no text are passed over.
  if (auto first = storage_->GetMessages(session_id, kDigestTaskMessages, 0)) {
    for (const auto& message : first->first) {
      if (message.Role != "user") continue;
      if (std::string text = internal::messageText(message); !text.empty()) {
        input.Task = internal::cutChars(text, kDigestTaskChars);
        break;
      }
    }
  }
  auto latest = RZ_TRY(storage_->GetLatestMessages(session_id, kDigestActivityMessages, 0));
  input.Activity = internal::transcriptTail(latest.first, kDigestTranscriptBytes);
  return input;
}

}  // namespace rezaza::server::agents
