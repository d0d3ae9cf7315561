// Parsing of the CLI's stdout lines and content blocks into typed records.
//
// Both functions never throw and never abort on bad input: a malformed line or block gives
// a JSONDecodeError (or a MessageParseError for a block without type) holding the whole
// offending text. They may be called from any thread (each thread keeps its own parser).
#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.h"
#include "sdk/claude/types/content_blocks.h"
#include "sdk/claude/types/messages.h"

namespace rezaza::sdk::claude::types {

// One line (a complete JSON object without its line ending) to its message record.
// Errors: JSONDecodeError "failed to determine message type" when the line is not a JSON
// object or its `type`/`subtype` is not text; otherwise the record's own failure text
// ("failed to unmarshal user message", ...), with the decoder's error as the cause.
base::Result<MessagePtr> UnmarshalMessage(std::string_view line);

// Like UnmarshalMessage, for a line whose buffer has at least `capacity` readable bytes from
// line.data() on, of which `capacity - line.size()` >= kLinePadding are spare: the parser
// then reads the line in place without copying it.
inline constexpr std::size_t kLinePadding = 64;
base::Result<MessagePtr> UnmarshalMessagePadded(std::string_view line, std::size_t capacity);

// The raw JSON of one content block to its record. Errors: JSONDecodeError "failed to
// determine content block type" (not an object, or `type` not text), MessageParseError
// "content block missing type field", JSONDecodeError "failed to unmarshal <kind> block".
// A block of an unlisted type gives an UnknownBlock holding a copy of `raw`.
base::Result<ContentBlockPtr> UnmarshalContentBlock(std::string_view raw);

}  // namespace rezaza::sdk::claude::types
