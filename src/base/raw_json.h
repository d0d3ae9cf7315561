// A raw JSON value kept byte for byte, after Go's json.RawMessage: decoding stores the exact
// bytes of the value as received (inner white space, number forms and escapes included);
// encoding a record that holds one writes those bytes again, compacted as Go's encoder
// compacts a RawMessage (white space between tokens dropped, <, > and & escaped when the
// encoder escapes HTML), and never re-formatted: 1.0e2 stays 1.0e2, "\u00e9" stays "\u00e9".
// An empty RawJson is Go's nil RawMessage: left out by omitempty, written as null otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/result.h"

namespace rezaza::base {

class RawJson {
 public:
  RawJson() = default;
  // Takes `bytes` as they are, unchecked (they are checked when encoded).
  explicit RawJson(std::string bytes) : bytes_(std::move(bytes)) {}
  // Go's json.Unmarshal into a RawMessage: `text` must be one valid JSON value; the value's
  // bytes without the white space around it are kept.
  static Result<RawJson> FromText(std::string_view text);

  const std::string& bytes() const { return bytes_; }
  std::string_view view() const { return bytes_; }
  bool empty() const { return bytes_.empty(); }
  // The literal null (as a member holding null is kept).
  bool IsNull() const { return bytes_ == "null"; }

  // The parsed value (an empty RawJson parses as null).
  Result<json::Value> Parse(const json::ParseOptions& options = {}) const;

  bool operator==(const RawJson&) const = default;

 private:
  std::string bytes_;
};

// nlohmann conversions: a RawJson becomes a raw node of a Value, so that Marshal re-emits it;
// reading one back from a raw node gives its bytes, from any other node its compact Go text
// (without HTML escapes).
void to_json(json::Value& j, const RawJson& raw);
void from_json(const json::Value& j, RawJson& raw);

namespace json {

// Marker subtypes of the nlohmann binary values that stand for raw members and literal
// numbers.
inline constexpr std::uint64_t kRawSubtype = 0x52;     // 'R'
inline constexpr std::uint64_t kNumberSubtype = 0x4E;  // 'N'

// A node that Marshal writes as `bytes` (compacted) / as the number `literal`.
Value RawValue(std::string_view bytes);
Value NumberValue(std::string_view literal);
bool IsRaw(const Value& v);
bool IsNumberLiteral(const Value& v);
// The bytes of a raw node or literal number node; empty for any other node.
std::string_view MarkerBytes(const Value& v);

}  // namespace json

}  // namespace rezaza::base
