// The reader behind json::Parse and json::Validate. It follows the state machine of Go's
// encoding/json scanner so that a bad text fails at the same byte with the same words, and
// builds nlohmann values directly (nlohmann's own parser throws, rejects invalid UTF-8 and
// lone surrogates, and knows no raw members).
#include "base/json.h"

#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/go_format.h"
#include "base/raw_json.h"
#include "base/try.h"
#include "base/utf8.h"

namespace rezaza::base::json {

namespace {

constexpr std::size_t kMaxNestingDepth = 10000;
// Objects with more members than this get a key index while being read, so that reading a
// large object is not quadratic (nlohmann's ordered map looks keys up one by one).
constexpr std::size_t kIndexedObjectSize = 16;

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsJsonDigit(char c) { return c >= '0' && c <= '9'; }

int JsonHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's quoteChar: the offending byte as it appears in syntax errors.
std::string QuoteSyntaxChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  AppendRune(rune, c);  // Go quotes the byte as the rune of the same value
  std::string q = Quote(rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// strtod in the C locale, whatever locale the process set (GTK sets the user's).
double StrtodC(const std::string& s, bool& overflow) {
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  errno = 0;
  double v = strtod_l(s.c_str(), nullptr, c_locale);
  overflow = errno == ERANGE && std::isinf(v);
  return v;
}

// Reads the four hex digits of a \u escape at s[i..i+4), or -1.
int ReadJsonHex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    int h = JsonHexValue(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

class JsonReader {
 public:
  JsonReader(std::string_view in, const ParseOptions& options, bool build)
      : in_(in), options_(options), build_(build) {}

  Result<Value> Run();

 private:
  struct Frame {
    Value* node;  // null while the value is only being checked
    bool object;
    std::string key;  // the member being read
    std::size_t index = 0;
    std::unordered_map<std::string, std::size_t> positions;  // of keys, once the object is large
  };

  // The place of member frame.key in the object being built: a repeated key gets the place
  // of its first occurrence (the later value wins, as in Go).
  static Value& MemberSlot(Frame& frame);

  Error SyntaxError(std::string_view context) const {
    return Error("invalid character " + QuoteSyntaxChar(static_cast<unsigned char>(in_[pos_])) + " " +
                 std::string(context));
  }
  static Error EndOfInput() { return Error("unexpected end of JSON input"); }

  bool AtEnd() const { return pos_ >= in_.size(); }
  void SkipSpace() {
    while (pos_ < in_.size() && IsJsonSpace(in_[pos_])) ++pos_;
  }

  bool RawPathMatches(const std::vector<Frame>& stack) const;
  // Each reader leaves pos_ after the token; `out` is null when only checking.
  Status ReadString(std::string* out);
  Status ReadNumber(Value* out);
  Status ReadLiteral(Value* out);
  // Reads `"key"` and the `:` after it into the object frame.
  Status ReadKey(Frame& frame);

  std::string_view in_;
  const ParseOptions& options_;
  const bool build_;
  std::size_t pos_ = 0;
  std::optional<Error> number_error_;  // a number out of range; reported after the syntax check
};

Value& JsonReader::MemberSlot(Frame& frame) {
  auto& members = frame.node->get_ref<Value::object_t&>();
  if (members.size() < kIndexedObjectSize) {
    for (auto& member : members) {
      if (member.first == frame.key) return member.second;
    }
  } else {
    if (frame.positions.empty()) {
      for (std::size_t i = 0; i < members.size(); ++i) frame.positions.emplace(members.begin()[static_cast<std::ptrdiff_t>(i)].first, i);
    }
    auto [it, added] = frame.positions.emplace(frame.key, members.size());
    if (!added) return members.begin()[static_cast<std::ptrdiff_t>(it->second)].second;
  }
  members.emplace_back(frame.key, nullptr);
  return members.back().second;
}

bool JsonReader::RawPathMatches(const std::vector<Frame>& stack) const {
  for (std::string_view pattern : options_.raw) {
    std::size_t depth = 0;
    bool match = true;
    while (match) {
      std::size_t slash = pattern.find('/');
      std::string_view seg = pattern.substr(0, slash);
      if (depth >= stack.size()) {
        match = false;
        break;
      }
      const Frame& f = stack[depth];
      if (seg != "*" && (f.object ? seg != f.key : seg != std::to_string(f.index))) match = false;
      ++depth;
      if (slash == std::string_view::npos) break;
      pattern.remove_prefix(slash + 1);
    }
    if (match && depth == stack.size()) return true;
  }
  return false;
}

Status JsonReader::ReadString(std::string* out) {
  ++pos_;  // the opening quote
  while (true) {
    if (AtEnd()) return EndOfInput();
    const auto c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      ++pos_;
      return OkStatus();
    }
    if (c < 0x20) return SyntaxError("in string literal");
    if (c == '\\') {
      ++pos_;
      if (AtEnd()) return EndOfInput();
      const char e = in_[pos_];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': break;
        default: return SyntaxError("in string escape code");
      }
      if (plain != 0) {
        if (out) out->push_back(plain);
        ++pos_;
        continue;
      }
      ++pos_;  // the 'u'
      for (std::size_t k = 0; k < 4; ++k) {
        if (AtEnd()) return EndOfInput();
        if (JsonHexValue(in_[pos_]) < 0) return SyntaxError("in \\u hexadecimal character escape");
        ++pos_;
      }
      if (!out) continue;
      char32_t r = static_cast<char32_t>(ReadJsonHex4(in_, pos_ - 4));
      if (r >= 0xD800 && r < 0xE000) {
        // A high surrogate followed by an escaped low one is one rune; anything else
        // (a lone half) reads as U+FFFD and the next escape is read on its own.
        int low = (r < 0xDC00 && pos_ + 6 <= in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u')
                      ? ReadJsonHex4(in_, pos_ + 2)
                      : -1;
        if (low >= 0xDC00 && low < 0xE000) {
          r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
          pos_ += 6;
        } else {
          r = kRuneError;
        }
      }
      AppendRune(*out, r);
      continue;
    }
    if (c < 0x80) {
      // A run of plain ASCII at once.
      std::size_t end = pos_ + 1;
      while (end < in_.size()) {
        const auto d = static_cast<unsigned char>(in_[end]);
        if (d == '"' || d == '\\' || d < 0x20 || d >= 0x80) break;
        ++end;
      }
      if (out) out->append(in_.substr(pos_, end - pos_));
      pos_ = end;
      continue;
    }
    DecodedRune d = DecodeRune(in_.substr(pos_));
    if (out) {
      if (d.rune == kRuneError && d.width == 1) {
        AppendRune(*out, kRuneError);
      } else {
        out->append(in_.substr(pos_, d.width));
      }
    }
    pos_ += d.width;
  }
}

Status JsonReader::ReadNumber(Value* out) {
  const std::size_t start = pos_;
  bool integer = true;
  if (in_[pos_] == '-') {
    ++pos_;
    if (AtEnd()) return EndOfInput();
    if (!IsJsonDigit(in_[pos_])) return SyntaxError("in numeric literal");
  }
  if (in_[pos_] == '0') {
    ++pos_;
  } else {
    while (!AtEnd() && IsJsonDigit(in_[pos_])) ++pos_;
  }
  if (!AtEnd() && in_[pos_] == '.') {
    integer = false;
    ++pos_;
    if (AtEnd()) return EndOfInput();
    if (!IsJsonDigit(in_[pos_])) return SyntaxError("after decimal point in numeric literal");
    while (!AtEnd() && IsJsonDigit(in_[pos_])) ++pos_;
  }
  if (!AtEnd() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    integer = false;
    ++pos_;
    if (!AtEnd() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (AtEnd()) return EndOfInput();
    if (!IsJsonDigit(in_[pos_])) return SyntaxError("in exponent of numeric literal");
    while (!AtEnd() && IsJsonDigit(in_[pos_])) ++pos_;
  }
  if (!out) return OkStatus();
  const std::string_view text = in_.substr(start, pos_ - start);
  if (options_.literal_numbers) {
    *out = NumberValue(text);
    return OkStatus();
  }
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (integer) {
    if (text[0] == '-') {
      std::int64_t v = 0;
      if (std::from_chars(first, last, v).ec == std::errc()) {
        *out = v;
        return OkStatus();
      }
    } else {
      std::uint64_t v = 0;
      if (std::from_chars(first, last, v).ec == std::errc()) {
        *out = v;
        return OkStatus();
      }
    }
  }
  double d = 0;
  auto res = std::from_chars(first, last, d);
  if (res.ec == std::errc::result_out_of_range) {
    bool overflow = false;
    d = StrtodC(std::string(text), overflow);
    if (overflow) {
      if (!number_error_) {
        number_error_ = Error("json: cannot unmarshal number " + std::string(text) +
                              " into Go value of type float64");
      }
      d = 0;
    }
  }
  *out = d;
  return OkStatus();
}

Status JsonReader::ReadLiteral(Value* out) {
  std::string_view word;
  switch (in_[pos_]) {
    case 't': word = "true"; break;
    case 'f': word = "false"; break;
    default: word = "null"; break;
  }
  ++pos_;
  for (std::size_t k = 1; k < word.size(); ++k, ++pos_) {
    if (AtEnd()) return EndOfInput();
    if (in_[pos_] != word[k]) {
      return SyntaxError("in literal " + std::string(word) + " (expecting '" + std::string(1, word[k]) + "')");
    }
  }
  if (out) {
    if (word == "null") {
      *out = nullptr;
    } else {
      *out = word == "true";
    }
  }
  return OkStatus();
}

Status JsonReader::ReadKey(Frame& frame) {
  if (AtEnd()) return EndOfInput();
  if (in_[pos_] != '"') return SyntaxError("looking for beginning of object key string");
  frame.key.clear();
  const bool need_key = frame.node != nullptr || !options_.raw.empty();
  RZ_TRY(ReadString(need_key ? &frame.key : nullptr));
  SkipSpace();
  if (AtEnd()) return EndOfInput();
  if (in_[pos_] != ':') return SyntaxError("after object key");
  ++pos_;
  SkipSpace();
  return OkStatus();
}

Result<Value> JsonReader::Run() {
  Value root;
  std::vector<Frame> stack;
  // While a raw member is being read: the depth it started at, its first byte and its slot.
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t raw_depth = kNone;
  std::size_t raw_start = 0;
  Value* raw_slot = nullptr;

  SkipSpace();
  while (true) {
    // A value starts at pos_.
    if (AtEnd()) return EndOfInput();
    Value* slot = nullptr;
    if (build_ && raw_depth == kNone) {
      if (stack.empty()) {
        slot = &root;
      } else if (Frame& top = stack.back(); top.object) {
        slot = &MemberSlot(top);
      } else {
        top.node->push_back(nullptr);
        slot = &top.node->back();
      }
      if (!options_.raw.empty() && !stack.empty() && RawPathMatches(stack)) {
        raw_depth = stack.size();
        raw_start = pos_;
        raw_slot = slot;
        slot = nullptr;
      }
    }
    const char c = in_[pos_];
    bool container_open = false;
    if (c == '{' || c == '[') {
      if (stack.size() >= kMaxNestingDepth) return SyntaxError("exceeded max depth");
      ++pos_;
      if (slot) *slot = c == '{' ? Value::object() : Value::array();
      stack.push_back(Frame{slot, c == '{', {}, 0});
      SkipSpace();
      if (AtEnd()) return EndOfInput();
      if (in_[pos_] == (c == '{' ? '}' : ']')) {
        ++pos_;
        stack.pop_back();
      } else if (c == '{') {
        RZ_TRY(ReadKey(stack.back()));
        container_open = true;
      } else {
        container_open = true;
      }
    } else if (c == '"') {
      if (slot) {
        std::string s;
        RZ_TRY(ReadString(&s));
        *slot = std::move(s);
      } else {
        RZ_TRY(ReadString(nullptr));
      }
    } else if (c == '-' || IsJsonDigit(c)) {
      RZ_TRY(ReadNumber(slot));
    } else if (c == 't' || c == 'f' || c == 'n') {
      RZ_TRY(ReadLiteral(slot));
    } else {
      return SyntaxError("looking for beginning of value");
    }
    if (container_open) continue;

    // A value ended: close containers as far as they end here.
    while (true) {
      if (raw_depth != kNone && stack.size() == raw_depth) {
        *raw_slot = RawValue(in_.substr(raw_start, pos_ - raw_start));
        raw_depth = kNone;
      }
      SkipSpace();
      if (stack.empty()) {
        if (!AtEnd()) return SyntaxError("after top-level value");
        if (number_error_) return *number_error_;
        return root;
      }
      if (AtEnd()) return EndOfInput();
      Frame& top = stack.back();
      const char d = in_[pos_];
      if (d == ',') {
        ++pos_;
        SkipSpace();
        if (top.object) {
          RZ_TRY(ReadKey(top));
        } else {
          ++top.index;
        }
        break;
      }
      if (d == (top.object ? '}' : ']')) {
        ++pos_;
        stack.pop_back();
        continue;
      }
      return SyntaxError(top.object ? "after object key:value pair" : "after array element");
    }
  }
}

}  // namespace

Result<Value> Parse(std::string_view text, const ParseOptions& options) {
  try {
    return JsonReader(text, options, /*build=*/true).Run();
  } catch (const std::exception& e) {  // only allocation failure can get here
    return Error(std::string("json: ") + e.what());
  }
}

Status Validate(std::string_view text) {
  static const ParseOptions kNoOptions;
  Result<Value> r = JsonReader(text, kNoOptions, /*build=*/false).Run();
  if (!r.ok()) return r.error();
  return OkStatus();
}

bool Valid(std::string_view text) { return Validate(text).ok(); }

}  // namespace rezaza::base::json
