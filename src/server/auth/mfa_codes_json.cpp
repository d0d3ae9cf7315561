// JSON of the stored backup codes.
#include "base/catching.h"
#include "base/json_codec.h"
#include "server/auth/mfa_manager.h"

namespace rezaza::server {

namespace json = base::json;

void to_json(json::Value& j, const BackupCodeEntry& e) {
  j = json::Value::object();
  json::Put(j, "hash", e.hash);
  json::Put(j, "used", e.used);
  // An unused code has no "used_at" key at all, so readers must accept its absence.
  json::PutOmitEmpty(j, "used_at", e.used_at);
}

void to_json(json::Value& j, const BackupCodeCollection& c) {
  j = json::Value::object();
  json::Put(j, "codes", c.codes);
}

// The key names must stay equal to those in to_json, or stored codes no longer read back.
void DecodeJson(json::ObjectDecoder& d, BackupCodeEntry& e) {
  d.Field("hash", e.hash).Field("used", e.used).Field("used_at", e.used_at);
}

void DecodeJson(json::ObjectDecoder& d, BackupCodeCollection& c) { d.Field("codes", c.codes); }

// Building the value and dumping it may throw, for instance on text that is not valid UTF-8;
// Catching turns that into an error result, so callers need no try block.
base::Result<std::string> SerializeBackupCodes(const BackupCodeCollection& collection) {
  auto text = base::Catching("json", [&] {
    json::Value v = collection;
    return v.dump();
  });
  if (!text) return base::Wrap(text.error(), "failed to marshal backup codes");
  return text;
}

// Reverses SerializeBackupCodes. Callers get either a whole collection or an error with this
// prefix, not a partly filled one.
base::Result<BackupCodeCollection> DeserializeBackupCodes(std::string_view text) {
  auto collection = json::DecodeText<BackupCodeCollection>(text);
  if (!collection) return base::Wrap(collection.error(), "failed to unmarshal backup codes");
  return collection;
}

}  // namespace rezaza::server
