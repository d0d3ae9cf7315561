// The record of the handover repository: the context of one agent session, packed as a JSON
// document and stored under a one-time bearer token with an expiry, for another session to
// accept. JSON keys as the session engine sends them; times travel as RFC 3339 text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "base/time_value.h"

namespace rezaza::database {

// One row of `agent_handovers`. A handover is claimed once `ConsumedAt` is set and consumed
// by a session once `ConsumedBySession` is set.
struct AgentHandover {
  std::int64_t ID = 0;                          // "id": assigned by the database
  std::string HandoverToken;                    // "handover_token": the bearer token (the
                                                // column holds only its HashToken)
  std::string SourceSessionID;                  // "source_session_id"
  std::optional<std::string> TargetSessionID;   // "target_session_id", omitempty
  std::string HandoverData;                     // "handover_data": JSON document
  std::string HandoverNote;                     // "handover_note", omitempty
  base::Time CreatedAt;                         // "created_at": stamped by the database
  base::Time ExpiresAt;                         // "expires_at": stored in UTC
  std::optional<base::Time> ConsumedAt;         // "consumed_at", omitempty
  std::optional<std::string> ConsumedBySession; // "consumed_by_session", omitempty

  bool operator==(const AgentHandover&) const = default;
};

// JSON form (handover_json.cpp).
void to_json(base::json::Value& j, const AgentHandover& handover);

}  // namespace rezaza::database
