#include "workspacetrust/config_json.h"

#include "base/json_codec.h"
#include "base/raw_json.h"

namespace rezaza::workspacetrust::internal {
namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Just past the bracket that closes the one opened at `start`, or npos when the text ends
// first. Strings are skipped with their escapes; whether the brackets pair up properly is
// left to the parser.
std::size_t valueEnd(std::string_view s, std::size_t start) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = start; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

DecodedFile decodeConfigFile(std::string_view bytes) {
  std::size_t start = 0;
  while (start < bytes.size() && isJsonSpace(bytes[start])) ++start;
  if (start == bytes.size()) return {};
  const std::string_view rest = bytes.substr(start);
  // The literal null ends at the text's end or at white space; anything else after it is a
  // syntax error.
  if (rest.starts_with("null") && (rest.size() == 4 || isJsonSpace(rest[4]))) {
    return {.shape = FileShape::kObject, .object = base::json::Value::object()};
  }
  if (rest.front() != '{') return {.shape = FileShape::kUnparsable};
  const std::size_t end = valueEnd(rest, 0);
  if (end == std::string_view::npos) return {.shape = FileShape::kUnparsable};
  auto parsed = base::json::Parse(rest.substr(0, end), {.literal_numbers = true});
  if (!parsed.ok() || !parsed->is_object()) return {.shape = FileShape::kUnparsable};
  return {.shape = FileShape::kObject, .object = std::move(*parsed)};
}

base::Result<std::string> encodeSorted(const base::json::Value& v) {
  base::json::Value sorted = v;
  base::json::SortKeysDeep(sorted);
  return base::json::Marshal(sorted);
}

std::string compactText(const base::json::Value& v) {
  auto text = encodeSorted(v);
  if (text.ok()) return std::move(*text);
  return base::json::Dump(v, {.escape_html = false});
}

bool isEmptyValue(const base::json::Value& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_object() || v.is_array()) return v.empty();
  return false;
}

}  // namespace rezaza::workspacetrust::internal
