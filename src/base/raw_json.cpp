#include "base/raw_json.h"

#include <nlohmann/json.hpp>

#include "base/try.h"

namespace rezaza::base {

namespace {

json::Value MarkedBinary(std::string_view bytes, std::uint64_t subtype) {
  return json::Value::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), subtype);
}

bool HasMarkerSubtype(const json::Value& v, std::uint64_t subtype) {
  if (!v.is_binary()) return false;
  const auto& bin = v.get_binary();
  return bin.has_subtype() && bin.subtype() == subtype;
}

bool IsRawSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Result<RawJson> RawJson::FromText(std::string_view text) {
  RZ_TRY(json::Validate(text));
  while (!text.empty() && IsRawSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsRawSpace(text.back())) text.remove_suffix(1);
  return RawJson(std::string(text));
}

Result<json::Value> RawJson::Parse(const json::ParseOptions& options) const {
  if (bytes_.empty()) return json::Value();
  return json::Parse(bytes_, options);
}

void to_json(json::Value& j, const RawJson& raw) { j = json::RawValue(raw.view()); }

void from_json(const json::Value& j, RawJson& raw) {
  if (json::IsRaw(j) || json::IsNumberLiteral(j)) {
    raw = RawJson(std::string(json::MarkerBytes(j)));
    return;
  }
  raw = RawJson(json::Dump(j, {.escape_html = false}));
}

namespace json {

Value RawValue(std::string_view bytes) { return MarkedBinary(bytes, kRawSubtype); }
Value NumberValue(std::string_view literal) { return MarkedBinary(literal, kNumberSubtype); }
bool IsRaw(const Value& v) { return HasMarkerSubtype(v, kRawSubtype); }
bool IsNumberLiteral(const Value& v) { return HasMarkerSubtype(v, kNumberSubtype); }

std::string_view MarkerBytes(const Value& v) {
  if (!IsRaw(v) && !IsNumberLiteral(v)) return {};
  const auto& bin = v.get_binary();
  return std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size());
}

}  // namespace json

}  // namespace rezaza::base
