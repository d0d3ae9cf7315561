// The stored form of a session's options: the JSON text kept in the session row. It differs
// from the client-facing form only in `api_key`, which is stored sealed under the connector
// key ("enc:" form, connectors/crypto.h) and never in clear.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "connectors/crypto.h"
#include "engine/session_records.h"

namespace rezaza::server::agents {

// The options as stored JSON text; "" when they cannot be encoded. A provider key is written
// sealed under `key` (a key still in its sealed form as it is); with no key (null or
// unavailable) or a failed seal it is left out, so it lasts only as long as the live session.
std::string MarshalStoredOptions(const SessionOptions& options, const connectors::ConnectorKey* key);

// Reads stored options text. A sealed `api_key` is opened with `key`; one that cannot be
// opened (no key, wrong key, damaged) stays in its sealed form, which MarshalStoredOptions
// writes back unchanged, so a run without the key never loses it. A key stored in
// clear by an earlier version is kept as it is (and sealed at the next write). Errors: the
// JSON syntax or decoding error of the text.
base::Result<SessionOptions> UnmarshalStoredOptions(std::string_view text, const connectors::ConnectorKey* key);

// A stored options text with `api_key` removed, for client-facing forms that carry the text
// itself; a text that does not parse as a JSON object is returned unchanged.
std::string StripStoredAPIKey(std::string_view text);

}  // namespace rezaza::server::agents
