// Session digests: a one-sentence summary and a few topic tags per session, for the session
// overview of the UI. `SessionDigestService` answers the overview's polls from the table
// `session_digests` and regenerates stale digests in the background: two workers take jobs
// from a queue of 64, read the session's stored record and transcript, ask the generator
// (by default one run of the Claude Code CLI in print mode with a small model) for a JSON
// object with a summary and tags, clean the answer and store it.
//
// Threads: `Digests` is safe from any thread (it runs on HTTP request tasks). `mu_` guards
// `pending_` and `attempts_` and is never held while a query or a generation runs. Jobs run
// on the two worker tasks, so at most two generations run at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/channel.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/task.h"
#include "base/time_value.h"
#include "database/sql/pool.h"
#include "engine/session_storage.h"

namespace rezaza::base::json {
class ObjectDecoder;
}  // namespace rezaza::base::json

namespace rezaza::server::agents {

inline constexpr std::size_t kDigestQueueCapacity = 64;
inline constexpr int kDigestWorkers = 2;
// No second job for a session within this time of the last one (a session with a digest),
// or of its digest being stored.
inline constexpr std::chrono::seconds kDigestRetryInterval{180};
// The same for a session that has no digest yet.
inline constexpr std::chrono::seconds kDigestFirstRetryInterval{300};
// The deadline of one generation.
inline constexpr std::chrono::seconds kDigestGenerateTimeout{90};
// Prompt bounds: transcript tail bytes, first-request characters, known tags, the messages
// read for the task and for the activity, characters of one transcript line.
inline constexpr std::size_t kDigestTranscriptBytes = 6000;
inline constexpr std::size_t kDigestTaskChars = 1200;
inline constexpr std::size_t kDigestKnownTags = 30;
inline constexpr std::int64_t kDigestTaskMessages = 5;
inline constexpr std::int64_t kDigestActivityMessages = 40;
inline constexpr std::size_t kDigestLineChars = 600;
// Answer bounds: summary characters, tags, bytes of one tag.
inline constexpr std::size_t kDigestSummaryChars = 160;
inline constexpr std::size_t kDigestMaxTags = 4;
inline constexpr std::size_t kDigestTagBytes = 24;

// The most entries of one poll that are looked at; the endpoint drops the rest.
inline constexpr std::size_t kDigestMaxRequests = 100;

// One entry of a poll: the session id as the UI sent it and its version text (message
// count, a colon and the status, e.g. "12:idle").
struct DigestRequest {
  static constexpr std::string_view kJsonTypeName = "agents.DigestRequest";

  std::string ID;       // "id"
  std::string Version;  // "version"
};

// One entry of the answer.
struct SessionDigest {
  std::string SessionID;          // "session_id": the id exactly as requested
  std::string Summary;            // "summary"
  std::vector<std::string> Tags;  // "tags"
  std::string Version;            // "version": the version the digest was made for
  base::Time UpdatedAt;           // "updated_at": the zero time when there is none
  bool Pending = false;           // "pending", left out when false
};

// What the generator reads.
struct DigestInput {
  std::string Project;
  std::string Branch;
  std::string Status;
  std::string Task;
  std::string Activity;
  std::vector<std::string> KnownTags;
};

// The summary and tags of one generation.
struct DigestAnswer {
  std::string Summary;
  std::vector<std::string> Tags;
};

// Makes a digest within the context's deadline. Called on a worker task.
using DigestGenerator = std::function<base::Result<DigestAnswer>(const base::ContextPtr& ctx, const DigestInput& input)>;

class SessionDigestService {
 public:
  // Stops the workers (a job in progress is cancelled) and joins them.
  ~SessionDigestService();
  SessionDigestService(const SessionDigestService&) = delete;
  SessionDigestService& operator=(const SessionDigestService&) = delete;

  // The stored digests of the requested sessions, by request id text, each with `Pending`
  // set while a job for the session is queued or running. With `regenerate`, stale
  // sessions get a job first. Ids that are not UUIDs get no entry; neither does a session
  // without stored digest and without job.
  std::map<std::string, SessionDigest> Digests(const std::vector<DigestRequest>& requests, bool regenerate);

  // Replaces the clock (tests of the throttles).
  void SetNowForTesting(std::function<base::Time()> now);

 private:
  struct Job {
    std::string id;       // canonical session id
    std::string version;  // the version the job was asked for
  };
  friend std::unique_ptr<SessionDigestService> NewSessionDigestService(database::sql::Pool, SessionStorage*,
                                                                       DigestGenerator);
  friend struct SessionDigestTestAccess;

  SessionDigestService(database::sql::Pool db, SessionStorage* storage, DigestGenerator generate);

  bool shouldRegenerate(std::string_view session_id, std::string_view version, const SessionDigest* stored);
  bool enqueue(const std::string& session_id, const std::string& version);
  void work(const base::ContextPtr& ctx);
  void run(const base::ContextPtr& ctx, const Job& job);
  void runJob(const base::ContextPtr& ctx, const Job& job);
  std::map<std::string, SessionDigest> loadMany(const std::vector<std::string>& session_ids);
  base::Status save(const DigestAnswer& answer, std::string_view version, std::string_view session_id);
  std::vector<std::string> knownTags(std::size_t limit);
  base::Result<DigestInput> buildInput(std::string_view session_id);
  base::Time now() const;

  database::sql::Pool db_;
  SessionStorage* const storage_;
  const DigestGenerator generate_;
  base::Channel<Job> queue_{kDigestQueueCapacity};

  mutable std::mutex now_mu_;  // Guards now_.
  std::function<base::Time()> now_;

  std::mutex mu_;  // Guards pending_ and attempts_.
  std::set<std::string, std::less<>> pending_;
  std::map<std::string, base::Time, std::less<>> attempts_;

  std::vector<base::Task> workers_;  // Last.
};

// The service over the shared database and the session store (which must outlive it), with
// `generate` or, when it is empty, ClaudeDigestGenerator; starts the two workers.
std::unique_ptr<SessionDigestService> NewSessionDigestService(database::sql::Pool db, SessionStorage* storage,
                                                              DigestGenerator generate = nullptr);

// The default generator: one run of the Claude Code CLI found on the search path, in a
// fresh temporary folder, with the prompt on standard input, killed when the context ends.
// Errors: the CLI lookup's, "claude: <run error>: <stderr>", "unreadable claude output:
// <cause>", "claude: <result>" for an error reply, and those of ParseDigest.
base::Result<DigestAnswer> ClaudeDigestGenerator(const base::ContextPtr& ctx, const DigestInput& input);
// The same with the CLI at `cli_path`.
base::Result<DigestAnswer> RunClaudeDigest(const base::ContextPtr& ctx, const DigestInput& input,
                                           const std::string& cli_path);

// JSON forms: an answer entry; a request entry of the poll's body.
void to_json(base::json::Value& j, const SessionDigest& digest);
void DecodeJson(base::json::ObjectDecoder& d, DigestRequest& request);

namespace internal {
// The decimal number at the start of a version text, up to the colon; 0 without one.
std::int64_t versionMessageCount(std::string_view version);
// The prompt of one generation.
std::string digestPrompt(const DigestInput& input);
// The summary and tags of the first "{" .. last "}" of a reply; "no JSON object in reply"
// when there is none, a JSON error unchanged.
base::Result<DigestAnswer> parseDigest(std::string_view reply);
// The summary as one line of at most 160 characters; at most 4 distinct clean tags.
DigestAnswer cleanDigest(DigestAnswer answer);
// The trimmed content as one line; a stored list of text blocks gives its texts.
std::string messageText(const MessageRecord& message);
// The lines of the messages, newest kept first, within `limit` bytes.
std::string transcriptTail(const std::vector<MessageRecord>& messages, std::size_t limit);
// The arguments of the CLI run, in order.
std::vector<std::string> digestCLIArgs();
}  // namespace internal

}  // namespace rezaza::server::agents
