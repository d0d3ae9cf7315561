/*
 * Turns JSON values into C++ fields under Go's decoding rules, and puts object members into sorted
 * order for output. A record decoder asks ObjectDecoder for a member by key, and the DecodeValue
 * overload for the field's type then reads it. Scalar readers go through Resolved first, so raw
 * members and literal numbers look like ordinary values. Failures don't stop the walk: they
 * collect in one shared DecodeContext, which keeps the first and knows the current record and
 * field path for its message.
 */
#include "base/json_codec.h"

#include <cmath>
#include <string>

#include "base/go_format.h"
#include "base/time_text.h"

namespace rezaza::base {

void to_json(json::Value& j, const Time& t) { j = FormatRFC3339Nano(t); }

namespace json {

namespace {

// Folds only A-Z, so "ID" matches "id" while bytes outside ASCII must be identical. Folding never
// changes the length, which lets the size test reject early.
bool JsonKeyEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The literal Go would show for a number that does not fit an integer field. Parsed
// numbers keep no literal, so a float is shown in Go's JSON form, with ".0" when that
// form would look like an integer.
std::string JsonNumberText(const Value& v) {
  if (IsNumberLiteral(v)) return std::string(MarkerBytes(v));
  if (v.is_number_float()) {
    std::string s = Dump(v);
    // A float 100 dumps as "100" and becomes "100.0"; 1e+21 already shows an exponent and stays.
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
  }
  return Dump(v);
}

}  // namespace

// Relies on Value keeping insertion order: members are taken out, sorted by key and inserted again
// in that order. Arrays keep their element order, but objects inside them are sorted too.
void SortKeysDeep(Value& v) {
  if (v.is_array()) {
    for (Value& item : v) SortKeysDeep(item);
    return;
  }
  if (!v.is_object()) return;
  std::vector<std::pair<std::string, Value>> members;
  members.reserve(v.size());
  // The items are moved out, so `v` holds emptied members until the sorted object replaces it at
  // the end.
  for (auto& [key, item] : v.items()) members.emplace_back(key, std::move(item));
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Value sorted = Value::object();
  for (auto& [key, item] : members) {
    SortKeysDeep(item);
    sorted[key] = std::move(item);
  }
  v = std::move(sorted);
}

void DecodeContext::FailType(std::string_view what, std::string_view go_type) {
  // Later failures return before any text is built, so the message describes the path at the first
  // failure.
  if (error_) return;
  std::string message = "json: cannot unmarshal ";
  message += what;
  message += " into Go ";
  // The record is the innermost one but the fields run from the top: field "b" of an Inner record
  // held in field "a" gives "Inner.a.b". With neither set, the text reads "into Go value of type".
  if (!record_.empty() || !fields_.empty()) {
    message += "struct field ";
    message += record_;
    message += '.';
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (i > 0) message += '.';
      message += fields_[i];
    }
  } else {
    message += "value";
  }
  message += " of type ";
  message += go_type;
  error_ = Error(std::move(message));
}

void DecodeContext::Fail(Error err) {
  if (!error_) error_ = std::move(err);
}

// Only a view is stored, so the caller keeps the name alive until it hands the returned one back
// to LeaveRecord.
std::string_view DecodeContext::EnterRecord(std::string_view go_type) {
  std::string_view previous = record_;
  record_ = go_type;
  return previous;
}

const Value* ObjectDecoder::Find(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  // Go decodes every member whose key matches the field, in document order, so the last
  // one wins.
  const Value* found = nullptr;
  for (const auto& [name, item] : object_.items()) {
    // An exact match gets no preference: for key "id", {"id":1,"ID":2} yields 2.
    if (JsonKeyEqualFold(name, key)) found = &item;
  }
  return found;
}

std::string_view KindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    case Value::value_t::binary: return IsNumberLiteral(v) ? "number" : "binary";
    case Value::value_t::discarded: break;
  }
  return "null";
}

// `value_` points either at the caller's value, which must outlive this object, or at its own
// `scratch_`; a copy would still point into the original, hence the deleted copy operations.
Resolved::Resolved(const Value& v, DecodeContext& cx) : value_(&v) {
  if (!IsRaw(v) && !IsNumberLiteral(v)) return;
  Result<Value> parsed = Parse(MarkerBytes(v));
  if (!parsed.ok()) {
    cx.Fail(parsed.error());
    value_ = nullptr;
    return;
  }
  scratch_ = std::move(*parsed);
  value_ = &scratch_;
}

namespace {

// Reads a value of one JSON kind with nlohmann's get.
template <class T>
void DecodeKind(const Value& v, T& out, DecodeContext& cx, bool (Value::*is_kind)() const noexcept,
                std::string_view go_type) {
  Resolved r(v, cx);
  // A false `r` has already recorded its parse failure, so nothing more is reported.
  if (!r || r->is_null()) return;
  if (!((*r).*is_kind)()) return cx.FailType(KindName(*r), go_type);
  out = r->get<T>();
}

// Go's integer rule: a number without fraction or exponent, within [min, max].
bool DecodeWideInteger(const Value& v, __int128 min, __int128 max, std::string_view go_type, DecodeContext& cx,
                       __int128& out) {
  Resolved r(v, cx);
  if (!r || r->is_null()) return false;
  if (!r->is_number()) {
    cx.FailType(KindName(*r), go_type);
    return false;
  }
  // A literal with a fraction or exponent is no integer, even when its value is whole.
  const bool literal_ok = !IsNumberLiteral(v) || MarkerBytes(v).find_first_of(".eE") == std::string_view::npos;
  bool fits = false;
  if (literal_ok && r->is_number_integer()) {
    // is_number_integer also holds for unsigned values; reading one above the int64 maximum as
    // signed would turn it negative.
    const __int128 n = r->is_number_unsigned() ? static_cast<__int128>(r->get<std::uint64_t>())
                                               : static_cast<__int128>(r->get<std::int64_t>());
    fits = n >= min && n <= max;
    if (fits) out = n;
  }
  // Prefers the original literal to the parsed number, so 1.0e2 is reported as written.
  if (!fits) cx.FailType("number " + JsonNumberText(IsNumberLiteral(v) ? v : *r), go_type);
  return fits;
}

}  // namespace

void DecodeValue(const Value& v, std::string& out, DecodeContext& cx) {
  DecodeKind(v, out, cx, &Value::is_string, "string");
}

void DecodeValue(const Value& v, bool& out, DecodeContext& cx) { DecodeKind(v, out, cx, &Value::is_boolean, "bool"); }

void DecodeValue(const Value& v, double& out, DecodeContext& cx) {
  DecodeKind(v, out, cx, &Value::is_number, "float64");
}

void DecodeValue(const Value& v, float& out, DecodeContext& cx) {
  Resolved r(v, cx);
  if (!r || r->is_null()) return;
  const double d = r->is_number() ? r->get<double>() : 0;
  if (!r->is_number()) return cx.FailType(KindName(*r), "float32");
  // Checked before the cast, since converting a double beyond float's range is undefined; 1e300 is
  // refused here.
  if (std::fabs(d) > std::numeric_limits<float>::max()) {
    return cx.FailType("number " + JsonNumberText(IsNumberLiteral(v) ? v : *r), "float32");
  }
  out = static_cast<float>(d);
}

void DecodeValue(const Value& v, Value& out, DecodeContext& cx) { out = v; }

void DecodeValue(const Value& v, RawJson& out, DecodeContext& cx) { from_json(v, out); }

void DecodeValue(const Value& v, Time& out, DecodeContext& cx) {
  Resolved r(v, cx);
  if (!r || r->is_null()) return;
  if (!r->is_string()) return cx.Fail(Error("Time.UnmarshalJSON: input is not a JSON string"));
  Result<Time> t = ParseRFC3339(r->get_ref<const std::string&>());
  if (!t.ok()) return cx.Fail(t.error());
  out = *t;
}

bool DecodeSigned(const Value& v, std::int64_t& out, std::int64_t min, std::int64_t max,
                  std::string_view go_type, DecodeContext& cx) {
  __int128 n = 0;
  if (!DecodeWideInteger(v, min, max, go_type, cx, n)) return false;
  out = static_cast<std::int64_t>(n);
  return true;
}

bool DecodeUnsigned(const Value& v, std::uint64_t& out, std::uint64_t max, std::string_view go_type,
                    DecodeContext& cx) {
  __int128 n = 0;
  // The lower bound of 0 refuses negatives: -1 fails as "number -1" rather than wrapping to a huge
  // value.
  if (!DecodeWideInteger(v, 0, max, go_type, cx, n)) return false;
  out = static_cast<std::uint64_t>(n);
  return true;
}

}  // namespace json
}  // namespace rezaza::base
