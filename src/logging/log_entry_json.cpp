/*
 * Gives LogEntry its JSON form; nlohmann's library finds this overload by argument-dependent
 * lookup when an entry becomes a JSON value.
 */
#include "base/json_codec.h"
#include "logging/broadcaster.h"

namespace rezaza::logging {

void to_json(nlohmann::ordered_json& j, const LogEntry& entry) {
  namespace json = base::json;
  j = json::Value::object();
  json::Put(j, "level", entry.Level);
  json::Put(j, "message", entry.Message);
  json::PutOmitEmpty(j, "file", entry.File);
  json::Put(j, "timestamp", entry.Timestamp);
}

}  // namespace rezaza::logging
