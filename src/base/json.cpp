// The writer behind json::Marshal: Go's encoding/json output form for nlohmann values.
#include "base/json.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/go_format.h"
#include "base/raw_json.h"
#include "base/try.h"
#include "base/utf8.h"

namespace rezaza::base::json {

namespace {

constexpr char kJsonHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned v) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kJsonHex[(v >> shift) & 0xF]);
}

// True for an ASCII byte that Go writes as it is.
bool PlainJsonByte(unsigned char b, bool escape_html) {
  return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && !(escape_html && (b == '<' || b == '>' || b == '&'));
}

// The end of the run of plain bytes that starts at `i`, looked at eight bytes at a time: a
// word is plain when none of its bytes is at or above 0x80, below 0x20, or one of the
// escaped characters. The tests may flag a plain byte of a word that holds an unplain one
// (a borrow); the byte loop then finds the first unplain byte exactly.
std::size_t PlainRunEnd(std::string_view s, std::size_t i, bool escape_html) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  const auto has_byte = [&](std::uint64_t w, unsigned char c) { return has_zero(w ^ (kOnes * c)); };
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    std::uint64_t unplain = (w & kHighs) | ((w - kOnes * 0x20) & ~w & kHighs) | has_byte(w, '"') | has_byte(w, '\\');
    if (escape_html) unplain |= has_byte(w, '<') | has_byte(w, '>') | has_byte(w, '&');
    if (unplain != 0) break;
  }
  while (i < s.size() && PlainJsonByte(static_cast<unsigned char>(s[i]), escape_html)) ++i;
  return i;
}

// Go's appendString.
void AppendJsonString(std::string& out, std::string_view s, bool escape_html) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of plain bytes (nearly all of most texts) go out in one append.
    const std::size_t run = PlainRunEnd(s, i, escape_html);
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: AppendUnicodeEscape(out, b); break;
      }
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == kRuneError && d.width == 1) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      // Valid JSON, but they end lines in JavaScript; Go escapes them always.
      AppendUnicodeEscape(out, d.rune);
    } else {
      out.append(s.substr(i, d.width));
    }
    i += d.width;
  }
  out.push_back('"');
}

// Go's float64 encoder: shortest digits; exponent form below 1e-6 and from 1e21 up,
// with a one-digit negative exponent kept short (1e-7, not 1e-07).
void AppendJsonFloat(std::string& out, double f) {
  const double a = std::fabs(f);
  const bool exp_form = a != 0 && (a < 1e-6 || a >= 1e21);
  std::string s = FormatFloat(f, exp_form ? 'e' : 'f');
  if (exp_form) {
    const std::size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out += s;
}

bool IsJsonNumberText(std::string_view s) {
  return !s.empty() && (s[0] == '-' || (s[0] >= '0' && s[0] <= '9')) && Valid(s);
}

class JsonWriter {
 public:
  JsonWriter(std::string& out, bool escape_html, bool lenient)
      : out_(out), escape_html_(escape_html), lenient_(lenient) {}

  void Write(const Value& v);
  const std::optional<Error>& error() const { return error_; }

 private:
  // Records the first failure; in lenient mode the value is written as null instead.
  void Fail(Error err) {
    if (lenient_) {
      out_ += "null";
    } else if (!error_) {
      error_ = std::move(err);
    }
  }
  // Everything but arrays and objects, which Write opens itself.
  void WriteScalar(const Value& v);
  void WriteBinary(const Value& v);

  std::string& out_;
  const bool escape_html_;
  const bool lenient_;
  std::optional<Error> error_;
};

// Iterative, with an explicit stack of open containers: the reader accepts 10000 levels
// and a value built in code may have more, which one native frame per level could not
// survive on a small thread stack.
void JsonWriter::Write(const Value& root) {
  struct Open {
    const Value* container;
    Value::const_iterator next;
    bool first = true;
  };
  std::vector<Open> open;
  auto begin = [&](const Value& v) {
    if (v.is_array() || v.is_object()) {
      out_.push_back(v.is_array() ? '[' : '{');
      open.push_back(Open{&v, v.cbegin()});
    } else {
      WriteScalar(v);
    }
  };
  begin(root);
  while (!open.empty()) {
    Open& top = open.back();
    if (top.next == top.container->cend()) {
      out_.push_back(top.container->is_array() ? ']' : '}');
      open.pop_back();
      continue;
    }
    if (!top.first) out_.push_back(',');
    top.first = false;
    if (top.container->is_object()) {
      AppendJsonString(out_, top.next.key(), escape_html_);
      out_.push_back(':');
    }
    const Value& item = *top.next;
    ++top.next;  // before begin(), which may grow `open` and move `top`
    begin(item);
  }
}

void JsonWriter::WriteScalar(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
    case Value::value_t::array:
    case Value::value_t::object:
      out_ += "null";
      return;
    case Value::value_t::boolean:
      out_ += v.get<bool>() ? "true" : "false";
      return;
    case Value::value_t::number_integer:
      out_ += std::to_string(v.get<std::int64_t>());
      return;
    case Value::value_t::number_unsigned:
      out_ += std::to_string(v.get<std::uint64_t>());
      return;
    case Value::value_t::number_float: {
      const double f = v.get<double>();
      if (!std::isfinite(f)) return Fail(Error("json: unsupported value: " + FormatFloat(f)));
      AppendJsonFloat(out_, f);
      return;
    }
    case Value::value_t::string:
      AppendJsonString(out_, v.get_ref<const std::string&>(), escape_html_);
      return;
    case Value::value_t::binary:
      WriteBinary(v);
      return;
  }
}

void JsonWriter::WriteBinary(const Value& v) {
  if (IsRaw(v)) {
    std::string_view bytes = MarkerBytes(v);
    if (bytes.empty()) {
      out_ += "null";  // Go's nil RawMessage
      return;
    }
    Result<std::string> compact = Compact(bytes, escape_html_);
    if (!compact.ok()) {
      return Fail(Wrap(compact.error(), "json: error calling MarshalJSON for type json.RawMessage"));
    }
    out_ += *compact;
    return;
  }
  if (IsNumberLiteral(v)) {
    std::string_view literal = MarkerBytes(v);
    if (literal.empty()) {
      out_ += "0";  // Go writes an empty json.Number as 0
    } else if (!IsJsonNumberText(literal)) {
      Fail(Error("json: invalid number literal " + Quote(literal)));
    } else {
      out_ += literal;
    }
    return;
  }
  // Any other byte string is written as Go writes []byte: standard JsonBase64 text.
  const auto& bytes = v.get_binary();
  AppendJsonString(out_, Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())), false);
}

}  // namespace

Status MarshalAppend(std::string& out, const Value& v) {
  const std::size_t start = out.size();
  JsonWriter writer(out, /*escape_html=*/true, /*lenient=*/false);
  writer.Write(v);
  if (writer.error()) {
    out.resize(start);
    return *writer.error();
  }
  return OkStatus();
}

void AppendString(std::string& out, std::string_view s) { AppendJsonString(out, s, /*escape_html=*/true); }

Result<std::string> Marshal(const Value& v, const EncodeOptions& options) {
  std::string out;
  JsonWriter writer(out, options.escape_html, /*lenient=*/false);
  writer.Write(v);
  if (writer.error()) return *writer.error();
  if (options.indent.empty()) return out;
  return Indent(out, options.indent);
}

std::string Dump(const Value& v, const EncodeOptions& options) {
  std::string out;
  JsonWriter writer(out, options.escape_html, /*lenient=*/true);
  writer.Write(v);
  if (options.indent.empty()) return out;
  Result<std::string> indented = Indent(out, options.indent);
  return indented.ok() ? *indented : out;
}

Result<std::string> Compact(std::string_view text, bool escape_html) {
  RZ_TRY(Validate(text));
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (escape_html && (c == '<' || c == '>' || c == '&')) {
      AppendUnicodeEscape(out, c);
      continue;
    }
    if (escape_html && c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & ~1u) == 0xA8) {
      AppendUnicodeEscape(out, 0x2028 | (static_cast<unsigned char>(text[i + 2]) & 1u));
      i += 2;
      continue;
    }
    if (in_string) {
      out.push_back(static_cast<char>(c));
      if (c == '\\') {
        out.push_back(text[++i]);  // valid JSON: an escape always has its next byte
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

Result<std::string> Indent(std::string_view text, std::string_view indent) {
  RZ_TRY(Validate(text));
  std::string out;
  out.reserve(text.size() * 2);
  int depth = 0;
  bool need_indent = false;  // after { or [, delayed so that empty ones stay {} and []
  bool in_string = false;
  auto newline = [&] {
    out.push_back('\n');
    for (int k = 0; k < depth; ++k) out += indent;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\') {
        out.push_back(text[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (need_indent && c != ']' && c != '}') {
      need_indent = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        need_indent = true;
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;
        } else {
          --depth;
          newline();
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
        break;
    }
  }
  return out;
}

}  // namespace rezaza::base::json
