// Fuzz target for the base JSON reader (json::Parse, json::Valid), checked against a second
// parser, nlohmann/json's own, on the same bytes. A libFuzzer entry point (built by the
// CMakeLists.txt next to this file) and, in the unit tests, driven in-process over the
// corpus and a bounded number of mutations.
//
// Properties, beyond "no crash":
//   - Parse and Valid agree, except that Valid (a syntax check) accepts numbers too large
//     for a float64 that Parse refuses;
//   - both parsers accept and reject alike, and what both accept is the same value, except
//     where our reader follows Go on purpose: invalid UTF-8 and lone surrogate escapes are
//     read as U+FFFD, nesting is limited to 10000 levels, out-of-range numbers are errors
//     (and the other parser stops at a NUL byte);
//   - an accepted value, written with Marshal and read again, is the same value.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/utf8.h"

namespace {

namespace json = rezaza::base::json;

[[noreturn]] void jsonFuzzFail(std::string_view what, std::string_view input) {
  std::fprintf(stderr, "json fuzz: %.*s for input of %zu bytes:\n", static_cast<int>(what.size()), what.data(),
               input.size());
  for (unsigned char c : input) std::fprintf(stderr, "\\x%02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

// True when the text holds something our reader takes on purpose where the other parser
// refuses it: invalid UTF-8, or a \u escape of a surrogate (paired ones included, which
// nlohmann also reads, but telling them apart is not worth it here).
bool hasGoOnlyText(std::string_view text) {
  if (!rezaza::base::ValidUTF8(text)) return true;
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    if (text[i] == '\\' && text[i + 1] == 'u' && (text[i + 2] == 'd' || text[i + 2] == 'D')) return true;
  }
  return false;
}

bool hasNonFinite(const nlohmann::ordered_json& v) {
  if (v.is_number_float()) return !std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& item : v) {
      if (hasNonFinite(item)) return true;
    }
  }
  return false;
}

std::size_t maxDepth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

constexpr std::size_t kDeepCompare = 1000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ours = json::Parse(text);
  const bool valid = json::Valid(text);
  if (ours.ok() && !valid) jsonFuzzFail("Parse accepts what Valid refuses", text);
  if (!ours.ok() && valid && ours.error().message().find("cannot unmarshal number") == std::string::npos &&
      ours.error().message().find("out of range") == std::string::npos) {
    jsonFuzzFail("Valid accepts what Parse refuses: " + ours.error().message(), text);
  }

  // The other parser builds nested values recursively, so the deepest texts stay ours
  // alone; and it takes a NUL byte for the end of the input, so texts holding one too.
  if (maxDepth(text) > 10000) {
    if (ours.ok()) jsonFuzzFail("nesting past 10000 levels accepted", text);
    return 0;
  }
  if (text.find('\0') != std::string_view::npos) {
    if (ours.ok()) jsonFuzzFail("a NUL byte outside a string accepted", text);  // raw NULs are invalid in strings too
    return 0;
  }
  const auto theirs = nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  const bool theirs_ok = !theirs.is_discarded();
  if (ours.ok() && !theirs_ok && !hasGoOnlyText(text)) jsonFuzzFail("accepted here, refused by the other parser", text);
  if (!ours.ok() && theirs_ok && !hasNonFinite(theirs)) {
    jsonFuzzFail("refused here (" + ours.error().message() + "), accepted by the other parser", text);
  }
  if (!ours.ok()) return 0;
  // Value equality recurses once per level, and a sanitizer's larger frames run out of stack
  // long before 10000 of them; past kDeepCompare levels the values are compared as written
  // text instead.
  const bool deep = maxDepth(text) > kDeepCompare;
  if (!deep && theirs_ok && !hasGoOnlyText(text) && *ours != theirs) {
    jsonFuzzFail("the parsers read different values", text);
  }

  auto written = json::Marshal(*ours);
  if (!written.ok()) jsonFuzzFail("Marshal refuses a parsed value: " + written.error().message(), text);
  auto again = json::Parse(*written);
  if (!again.ok()) jsonFuzzFail("Marshal and Parse do not round-trip", text);
  if (deep) {
    auto rewritten = json::Marshal(*again);
    if (!rewritten.ok() || *rewritten != *written) jsonFuzzFail("Marshal and Parse do not round-trip", text);
  } else if (*again != *ours) {
    jsonFuzzFail("Marshal and Parse do not round-trip", text);
  }
  return 0;
}
