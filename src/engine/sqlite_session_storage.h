// The session store over the shared SQLite file (see session_storage.h). It holds only the
// connection pool: no lock, no cache; each operation is one statement or one transaction and
// SQLite serialises the writers.
//
// Error texts are those the callers match on: "session not found: <id>" for a missing
// session row, otherwise "failed to ...: <cause>" per operation.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "database/sql/pool.h"
#include "engine/session_storage.h"

namespace rezaza::server::agents {

// Content caps of one stored message: user content that carries image blocks, and the rest.
inline constexpr std::size_t kImageMessageContentLimit = 20 * 1024 * 1024;
inline constexpr std::size_t kMessageContentLimit = 100 * 1024;
inline constexpr std::string_view kTruncationSuffix = "\n\n[content truncated - exceeded size limit]";

// The 21-byte prefix of a stored model-switch note.
inline constexpr std::string_view kModelSwitchPrefix = "\xF0\x9F\x94\x80 Switched model: ";

class SQLiteSessionStorage final : public SessionStorage, public SessionListStorage, public SessionOwnerLister {
 public:
  explicit SQLiteSessionStorage(database::sql::Pool db) : db_(std::move(db)) {}

  base::Result<std::map<std::string, SubagentCounts>> CountBackgroundAgentsBySession() override;
  base::Status DeleteBackgroundAgentsForSession(std::string_view session_id) override;
  base::Result<std::int64_t> DeleteOldSessions(std::int64_t retention_days) override;
  base::Status DeleteSession(std::string_view session_id) override;
  base::Result<std::vector<BackgroundAgent>> GetBackgroundAgentsForSession(std::string_view session_id) override;
  base::Result<std::pair<std::vector<MessageRecord>, bool>> GetLatestMessages(std::string_view session_id,
                                                                              std::int64_t limit,
                                                                              std::int64_t before_sequence) override;
  base::Result<std::int64_t> GetMessageCount(std::string_view session_id) override;
  base::Result<std::pair<std::vector<MessageRecord>, bool>> GetMessages(std::string_view session_id,
                                                                        std::int64_t limit,
                                                                        std::int64_t offset) override;
  base::Result<SessionMetadata> GetSession(std::string_view session_id) override;
  base::Result<std::vector<SessionMetadata>> ListSessions(std::string_view status_filter) override;
  base::Status SaveBackgroundAgent(const BackgroundAgent& agent) override;
  base::Status SaveMessage(const MessageRecord& record) override;
  base::Status SaveSession(const SessionMetadata& session) override;
  base::Status UpdateBackgroundAgent(const BackgroundAgent& agent) override;
  base::Status UpdateSession(const SessionMetadata& session) override;
  base::Status UpdateSessionOptions(std::string_view session_id, std::string_view options_json) override;

  base::Result<std::vector<SessionMetadata>> ListSessionsWithAvatars(
      std::string_view status_filter, const std::vector<std::string>& include_ids) override;
  // Map from each stored id of the list to its owner (absent when none). An empty list
  // gives an empty map without a query. An error while reading the rows fails the call.
  base::Result<std::map<std::string, std::optional<std::string>>> SessionOwners(
      const std::vector<std::string>& session_ids) override;

  // Stores `records` in order in one transaction, each by the same upsert as SaveMessage.
  // On failure nothing of the group is stored ("failed to save message: <cause>").
  base::Status SaveMessages(const std::vector<MessageRecord>& records);

  // Renumbers every session's messages 1..n by timestamp, then sequence, and sets each
  // session's message count to its highest sequence, in one transaction. A maintenance
  // operation; the session engine never runs it.
  base::Status FixMessageSequences();

  database::sql::Pool& pool() { return db_; }

 private:
  base::Result<std::vector<SessionMetadata>> listSessions(std::string_view status_filter,
                                                          const std::vector<std::string>* include_ids);
  base::Status restoreMessageAttribution(std::vector<MessageRecord>& page, std::string_view session_id);

  database::sql::Pool db_;
};

// WAL pages the group writer's own connection lets the log grow to before it checkpoints.
// Rows with random ids dirty pages all over the id index; checkpointing them after every
// few groups would copy the same pages to the file again and again.
inline constexpr int kGroupWriterCheckpointPages = 20000;
// The group writer's page cache: enough for the pages a full group dirties and the right
// edges of the indexes it appends to; the pool's connections keep their larger cache for reads.
inline constexpr int kGroupWriterCacheKiB = 8192;

// Writes message groups on a connection of its own (so its checkpoint threshold leaks into no
// other statement), each group in one transaction, up to kMaxRowsPerStatement rows per
// statement. Used by one thread at a time.
class MessageGroupWriter {
 public:
  static constexpr std::size_t kMaxRowsPerStatement = 32;

  // Takes a connection out of `pool` and sets its checkpoint threshold.
  static base::Result<std::unique_ptr<MessageGroupWriter>> Open(database::sql::Pool& pool);
  // As SQLiteSessionStorage::SaveMessages: the same rows, stored the same way.
  base::Status Write(const std::vector<MessageRecord>& records);

 private:
  explicit MessageGroupWriter(database::sql::Conn conn) : conn_(std::move(conn)) {}
  // The statement for `rows` rows, a power of two up to kMaxRowsPerStatement.
  const std::string& statement(std::size_t rows);

  database::sql::Conn conn_;
  std::array<std::string, std::bit_width(kMaxRowsPerStatement)> statements_;  // by log2 of the rows
};

namespace internal {

// `content` cut to `limit` bytes at a character boundary, with kTruncationSuffix, when it is
// longer than the limit; unchanged otherwise.
std::string CapContent(std::string_view content, std::size_t limit);
// The cap for a record: the image cap for "user" content that holds `"type":"image"`.
std::size_t ContentLimit(std::string_view role, std::string_view content);

struct ModelSwitch {
  std::string before_provider, before_model, after_provider, after_model;
};
// Reads a model-switch note; nothing when the text is not one.
std::optional<ModelSwitch> ParseModelSwitchNote(std::string_view text);

// `recent_output` column forms: "" for no lines, a JSON array of strings otherwise; reading
// anything that is not such an array gives no lines.
std::string EncodeRecentOutput(const std::vector<std::string>& lines);
std::vector<std::string> DecodeRecentOutput(std::string_view text);

}  // namespace internal

}  // namespace rezaza::server::agents
