/*
 * Backs JsonValue with one shared pointer to a constant Json: null input leaves the pointer empty,
 * so absent and null are the same state, and the accessors fall back to a shared null.
 */
#include "sdk/claude/types/json_value.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace rezaza::sdk::claude::types {
namespace {

const Json& NullJson() {
  // Allocated once and never freed, so references returned by get() stay valid even during program
  // exit.
  static const Json* const kNull = new Json(nullptr);
  return *kNull;
}

}  // namespace

JsonValue::JsonValue(const Json& value) {
  if (!value.is_null()) value_ = std::make_shared<const Json>(value);
}

JsonValue::JsonValue(Json&& value) {
  if (!value.is_null()) value_ = std::make_shared<const Json>(std::move(value));
}

base::Result<JsonValue> JsonValue::Parse(std::string_view text) {
  auto parsed = base::json::Parse(text);
  if (!parsed) return parsed.error();
  return JsonValue(std::move(*parsed));
}

bool JsonValue::empty() const {
  if (!value_) return true;
  // Only containers can count as empty: a held "" or 0 gives false.
  return (value_->is_object() || value_->is_array()) && value_->empty();
}

bool JsonValue::is_object() const { return value_ && value_->is_object(); }
bool JsonValue::is_string() const { return value_ && value_->is_string(); }
bool JsonValue::is_array() const { return value_ && value_->is_array(); }

const Json& JsonValue::get() const { return value_ ? *value_ : NullJson(); }

std::string JsonValue::Dump() const {
  return base::json::Dump(get());
}

bool operator==(const JsonValue& a, const JsonValue& b) { return a.get() == b.get(); }

}  // namespace rezaza::sdk::claude::types
