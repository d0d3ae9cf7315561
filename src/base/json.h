// JSON with the rules of Go's encoding/json, on nlohmann/json values.
//
// Values are `json::Value` (nlohmann::ordered_json): objects keep the order in which members
// were added, so a record's encoder adds its fields in their documented order, and a map's
// encoder adds its keys in ascending byte order (see json_codec.h). Text is read and written
// only through this header, never with nlohmann's parse()/dump(), because:
//   - Parse never throws, words its errors as Go does ("invalid character 'x' looking for
//     beginning of value", "unexpected end of JSON input"), reads invalid UTF-8 and lone
//     surrogate escapes as U+FFFD as Go does, limits nesting to 10000 levels, and can keep
//     members as raw bytes or numbers as their literal text;
//   - Marshal writes Go's form: compact, floats as Go prints them (1e+21, 1e-7, 100000),
//     `<` `>` `&` as \u003c \u003e \u0026 unless escape_html is off, U+2028 and U+2029
//     always escaped, invalid UTF-8 as \ufffd, raw members re-emitted from their bytes.
// Raw members and literal numbers are nlohmann binary values with a marker subtype
// (raw_json.h); nlohmann's own dump() would print them wrongly.
// All functions are pure and safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace rezaza::base::json {

using Value = nlohmann::ordered_json;

struct ParseOptions {
  // Hold every number as its literal text (Go's UseNumber): written back exactly as read,
  // e.g. 1.0e2 stays 1.0e2.
  bool literal_numbers = false;
  // Values kept as raw JSON (their exact bytes, read later as base::RawJson) instead of
  // being parsed. Each entry is a path of object keys from the top, separated by "/", where
  // "*" stands for any key or array index: {"content", "message/*"}; {"*"} keeps every
  // top-level member raw (Go's map[string]json.RawMessage).
  std::vector<std::string_view> raw;
};

// Parses one JSON text (surrounding white space allowed). Never throws.
Result<Value> Parse(std::string_view text, const ParseOptions& options = {});
// Go's syntax check of a JSON text: OK, or the first error in Go's words.
Status Validate(std::string_view text);
bool Valid(std::string_view text);

struct EncodeOptions {
  // Go's json.Marshal escapes <, > and &; an Encoder with SetEscapeHTML(false) does not.
  bool escape_html = true;
  // Empty: compact. Otherwise Go's MarshalIndent(v, "", indent): one member or element per
  // line, "key": value, and {} / [] for empty containers.
  std::string_view indent;
};

// The Go text of `v`. Fails as Go does for NaN and ±Inf ("json: unsupported value: NaN")
// and for a raw member that is not valid JSON.
Result<std::string> Marshal(const Value& v, const EncodeOptions& options = {});
// Marshal's compact form (HTML escaped) appended to `out`, for writers that put a record
// together in a buffer of their own; on failure `out` is as it was.
Status MarshalAppend(std::string& out, const Value& v);
// A string value as Marshal writes it (quoted, HTML escaped) appended to `out`.
void AppendString(std::string& out, std::string_view s);
// As Marshal, for callers that have no use for a failure: what Marshal refuses is written
// as null.
std::string Dump(const Value& v, const EncodeOptions& options = {});

// Go's json.Compact (with escape_html, the HTML escaping that Marshal applies to raw
// members) and json.Indent of a JSON text; a text that is not valid JSON fails.
Result<std::string> Compact(std::string_view text, bool escape_html = false);
Result<std::string> Indent(std::string_view text, std::string_view indent);

}  // namespace rezaza::base::json
