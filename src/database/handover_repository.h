// The handover repository: handovers between agent sessions in `agent_handovers`.
//
// Tokens are never stored in clear: every operation that takes a token stores or looks up
// its HashToken. The accepting side runs GetHandoverByToken, refuses a consumed or expired
// handover, claims it with ClaimHandover (which exactly one caller wins, also across
// processes) and, once the target session exists, records it with ConsumeHandover.
//
// Expiry times are stored converted to UTC so that the clean-up's comparison with the
// database's UTC clock compares instants.
//
// Threads: safe from any thread. Writes hold the Database lock exclusively, reads shared;
// the one-winner guarantee of a claim rests on its statement's condition, not on the lock.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "database/handover.h"

namespace rezaza::database {

class Database;

// Kind of the error of a lost claim ("handover already consumed"): the handover was claimed
// before, or no handover has that token. Test with IsHandoverAlreadyConsumed.
inline constexpr std::string_view kHandoverAlreadyConsumedKind = "ErrHandoverAlreadyConsumed";
base::Error ErrHandoverAlreadyConsumed();
bool IsHandoverAlreadyConsumed(const base::Error& err);

class HandoverRepository {
 public:
  explicit HandoverRepository(Database& db) : db_(db) {}

  // Inserts the handover under HashToken of its token, with its expiry in UTC and
  // `created_at` stamped by the database; the record's `ID` and `CreatedAt` are not filled
  // in. The source session (and a target or consuming session when given) must exist.
  // "failed to create handover: %w".
  base::Status CreateHandover(const AgentHandover& handover);
  // The handover of that token, with `HandoverToken` set to the given token. "handover not
  // found" (the no-rows error as its cause) when there is none, else "failed to get
  // handover: %w".
  base::Result<AgentHandover> GetHandoverByToken(std::string_view token);
  // Records the consuming session and sets `consumed_at` to now, claimed before or not.
  // "handover not found", "failed to consume handover: %w".
  base::Status ConsumeHandover(std::string_view token, std::string_view session_id);
  // The atomic claim: sets `consumed_at` to now (and, when `data` is not empty, replaces
  // the stored data) only while the handover is unclaimed, in one statement. Does not look
  // at the expiry. ErrHandoverAlreadyConsumed when no unclaimed handover has the token;
  // "failed to consume handover: %w".
  base::Status ClaimHandover(std::string_view token, std::string_view data);
  // Deletes the unclaimed handovers whose expiry has passed and returns how many.
  // "failed to cleanup expired handovers: %w".
  base::Result<std::int64_t> CleanupExpiredHandovers();
  // The session's handovers, newest first; their `HandoverToken` holds the stored hash.
  // "failed to get handovers by source session: %w", "failed to scan handover: %w".
  base::Result<std::vector<AgentHandover>> GetHandoversBySourceSession(std::string_view session_id);
  // True when now is strictly after the handover's expiry; lookup errors unchanged.
  base::Result<bool> IsHandoverExpired(std::string_view token);
  // True when a consuming session is recorded (a claim alone is not enough); lookup errors
  // unchanged.
  base::Result<bool> IsHandoverConsumed(std::string_view token);

 private:
  Database& db_;
};

}  // namespace rezaza::database
