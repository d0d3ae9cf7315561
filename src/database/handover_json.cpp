/*
 * Writes a handover record as a JSON object, one key per field. The target session, note,
 * consumption time and consuming session are left out when empty; the other keys appear in every
 * object, even with an empty value.
 */
#include "database/handover.h"

#include "base/json_codec.h"

namespace rezaza::database {

void to_json(base::json::Value& j, const AgentHandover& h) {
  namespace json = base::json;
  j = json::Value::object();
  json::Put(j, "id", h.ID);
  json::Put(j, "handover_token", h.HandoverToken);
  json::Put(j, "source_session_id", h.SourceSessionID);
  json::PutOmitEmpty(j, "target_session_id", h.TargetSessionID);
  json::Put(j, "handover_data", h.HandoverData);
  json::PutOmitEmpty(j, "handover_note", h.HandoverNote);
  json::Put(j, "created_at", h.CreatedAt);
  json::Put(j, "expires_at", h.ExpiresAt);
  json::PutOmitEmpty(j, "consumed_at", h.ConsumedAt);
  json::PutOmitEmpty(j, "consumed_by_session", h.ConsumedBySession);
}

}  // namespace rezaza::database
