/*
 * Reads tool arguments by name through one lookup, then checks the JSON type before converting.
 * Numbers may be stored as parsed values or as literal text, and Integer falls back on Number for
 * whatever is not a stored integer.
 */
#include "mcp/arguments.h"

#include <cmath>
#include <limits>

#include "base/json_codec.h"

#include "base/raw_json.h"

namespace rezaza::mcp {

// The returned pointer points into the viewed object, so it lives no longer than that object.
const base::json::Value* Arguments::find(std::string_view name) const {
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(name);
  return it == object_.end() ? nullptr : &*it;
}

std::optional<std::string> Arguments::String(std::string_view name) const {
  const base::json::Value* v = find(name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<double> Arguments::Number(std::string_view name) const {
  const base::json::Value* v = find(name);
  if (v == nullptr) return std::nullopt;
  if (v->is_number()) return v->get<double>();
  // A number kept as its literal text.
  if (base::json::IsNumberLiteral(*v)) {
    const std::string text(base::json::MarkerBytes(*v));
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    // The whole text must be consumed; trailing characters make the value count as absent.
    if (end != nullptr && *end == '\0') return d;
  }
  return std::nullopt;
}

std::optional<std::int64_t> Arguments::Integer(std::string_view name) const {
  const base::json::Value* v = find(name);
  // Stored integers skip the double path, which is exact only up to 2^53: 9007199254740993 would
  // come back as 9007199254740992.
  if (v != nullptr && v->is_number_integer()) {
    if (v->is_number_unsigned()) {
      const auto u = v->get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::numeric_limits<std::int64_t>::max()
                 : static_cast<std::int64_t>(u);
    }
    return v->get<std::int64_t>();
  }
  const std::optional<double> d = Number(name);
  if (!d) return std::nullopt;
  if (std::isnan(*d)) return 0;
  // Beyond the range a cast is undefined: hold such numbers at the ends.
  if (*d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (*d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  // Cuts toward zero: 4.9 gives 4 and -4.9 gives -4.
  return static_cast<std::int64_t>(std::trunc(*d));
}

std::optional<bool> Arguments::Bool(std::string_view name) const {
  const base::json::Value* v = find(name);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

}  // namespace rezaza::mcp
