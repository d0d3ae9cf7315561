// The JSON of the agent CLI's settings file, behind claude_settings.h. Internal to the agent
// layer. Pure; safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/raw_json.h"
#include "base/result.h"
#include "policy/claude_settings.h"

namespace rezaza::server::agents::internal {

// Go's decoding of the file into the record: one JSON object, unknown keys ignored, a
// member of the wrong kind fails.
base::Result<ClaudeSettings> decodeClaudeSettings(std::string_view text);

// The file's text for `settings`, keeping the keys of `existing` (the file's current text,
// may be empty) that lie outside the record.
base::Result<std::string> encodeClaudeSettings(const ClaudeSettings& settings, std::string_view existing);

// The parameter `key` of an exact rule when it is a JSON text, unescaped.
std::optional<std::string> parameterText(const std::map<std::string, base::RawJson>& parameters, std::string_view key);

}  // namespace rezaza::server::agents::internal
