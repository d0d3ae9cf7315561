// The design-system document of one style and the reading of the styles service's detail.
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/go_format.h"
#include "base/time_text.h"
#include "server/handlers/refero_handler.h"

namespace rezaza::server::handlers {

using RJson = nlohmann::json;

namespace {

// A value put on one line: a line break would end the front matter's field or the line.
std::string oneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Steps over the "\r" of a "\r\n" pair so that the pair becomes one space: "a\r\nb" gives "a
    // b", while "a\n\nb" keeps two spaces.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    out += (text[i] == '\n' || text[i] == '\r') ? ' ' : text[i];
  }
  return out;
}

// A value put in a table cell: on one line, with its "|" escaped.
std::string cell(std::string_view text) {
  std::string out;
  // A bare bar would start a new column and a line break would end the row, so "a|b\nc" becomes
  // "a\|b c".
  for (char ch : oneLine(text)) {
    if (ch == '|') out += '\\';
    out += ch;
  }
  return out;
}

// The plain text form of a decoded JSON value: strings as they are, every number as a
// 64-bit float in its shortest form, lists as "[a b]", objects as "map[k:v]" by key.
std::string plain(const RJson* v) {
  // An absent member (null pointer) and a JSON null both print as "<nil>"; a caller that wants an
  // empty cell for an absent member has to test the pointer itself.
  if (v == nullptr || v->is_null()) return "<nil>";
  if (v->is_string()) return v->get_ref<const std::string&>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  // Integers pass through a double as well, so those beyond 2^53 may lose their last digits.
  if (v->is_number()) return base::FormatFloat(v->get<double>());
  std::string out = v->is_array() ? "[" : "map[";
  bool first = true;
  // Lists and objects share this loop, and nested values recurse. The object type keeps its keys
  // sorted, so {"b":"x","a":["y","z"]} gives "map[a:[y z] b:x]", with the strings unquoted.
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!first) out += ' ';
    first = false;
    if (v->is_object()) out += it.key() + ":";
    out += plain(&*it);
  }
  return out + "]";
}

// Returns a pointer into `obj`, valid only while `obj` lives unchanged. A value that is not an
// object gives null like a missing key, so lookups can be chained without a kind check; a member
// that is present but null gives a pointer to that null.
const RJson* member(const RJson& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The member `key` when it is a non-empty array.
const RJson* nonEmptyArray(const RJson& obj, std::string_view key) {
  const RJson* v = member(obj, key);
  return v != nullptr && v->is_array() && !v->empty() ? v : nullptr;
}

// Joins a list with ", " for one table cell; a missing member and one that is not an array both
// give "", not an error.
std::string joinedPlain(const RJson& obj, std::string_view key) {
  const RJson* v = member(obj, key);
  if (v == nullptr || !v->is_array()) return "";
  std::string out;
  for (const auto& e : *v) {
    if (!out.empty()) out += ", ";
    out += plain(&e);
  }
  return out;
}

// Writes heading and bullets together or nothing at all, so an absent, empty or wrongly typed list
// leaves no bare heading. The closing blank line keeps the next section's heading apart.
void listSection(std::string& md, const RJson& ds, std::string_view key, std::string_view title) {
  const RJson* items = nonEmptyArray(ds, key);
  if (items == nullptr) return;
  md += fmt::format("## {}\n\n", title);
  for (const auto& e : *items) md += fmt::format("- {}\n", oneLine(plain(&e)));
  md += "\n";
}

// An absent or null member leaves `out` as it was and succeeds; any other kind fails, so an id
// sent as the number 12 is an error and not "12".
base::Status readString(const RJson& obj, std::string_view key, std::string& out) {
  const RJson* v = member(obj, key);
  if (v == nullptr || v->is_null()) return base::OkStatus();
  if (!v->is_string()) return base::Errorf("{} is not a string", key);
  out = v->get<std::string>();
  return base::OkStatus();
}

}  // namespace

// The members read here are checked strictly: one wrong kind fails the whole answer. A missing or
// null `style` is no error and gives a style whose fields are all empty.
base::Result<ReferoStyleDetailResponse> ParseReferoStyleDetail(std::string_view body) {
  RJson doc = RJson::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return base::Error("style detail is not a JSON object");
  ReferoStyleDetailResponse out;
  const RJson* style = member(doc, "style");
  if (style == nullptr || style->is_null()) return out;
  if (!style->is_object()) return base::Error("style is not an object");
  ReferoFullStyle& s = out.style;
  // Reads the text fields in this order and stops at the first of the wrong kind, whose key the
  // error names.
  for (auto [key, field] : {std::pair{"id", &s.id}, {"url", &s.url}, {"siteName", &s.siteName},
                            {"colorScheme", &s.colorScheme}, {"northStar", &s.northStar}, {"industry", &s.industry}}) {
    if (auto st = readString(*style, key, *field); !st.ok()) return st.error();
  }
  if (const RJson* colors = member(*style, "colors"); colors != nullptr && !colors->is_null()) {
    if (!colors->is_array()) return base::Error("colors is not an array");
    for (const auto& c : *colors) {
      // A null entry stays in the list as a colour with no name and no hex, and so still gets its
      // table row.
      if (c.is_null()) {
        s.colors.emplace_back();
        continue;
      }
      if (!c.is_object()) return base::Error("a colour is not an object");
      ReferoColor color;
      if (auto st = readString(c, "name", color.name); !st.ok()) return st.error();
      if (auto st = readString(c, "hex", color.hex); !st.ok()) return st.error();
      s.colors.push_back(std::move(color));
    }
  }
  if (const RJson* fonts = member(*style, "fonts"); fonts != nullptr && !fonts->is_null()) {
    if (!fonts->is_array()) return base::Error("fonts is not an array");
    for (const auto& f : *fonts) {
      if (!f.is_string() && !f.is_null()) return base::Error("a font is not a string");
      // A null font is kept as "" because the position of a font later decides its label; dropping
      // it would move the following fonts up.
      s.fonts.push_back(f.is_string() ? f.get<std::string>() : "");
    }
  }
  // Kept as JSON text of whatever kind it has; the document writer parses it again and ignores
  // anything but an object.
  if (const RJson* full = member(*style, "fullResult"); full != nullptr && !full->is_null()) s.fullResult = full->dump();
  return out;
}

// Builds the text in memory and touches no file. The service's values go through oneLine or cell
// before they are added, because a raw line break or bar would change the structure of the front
// matter, lists or tables.
std::string generateDesignMD(const ReferoStyleDetailResponse& detail, const base::Time& now,
                             std::string_view home_page) {
  const ReferoFullStyle& s = detail.style;
  // Front matter is recognised only at the very start of a document, so nothing may be written
  // before this line.
  std::string md = "---\n";
  md += fmt::format("source: {}\n", oneLine(s.url));
  md += fmt::format("site: {}\n", oneLine(s.siteName));
  md += fmt::format("scheme: {}\n", oneLine(s.colorScheme));
  if (!s.industry.empty()) md += fmt::format("industry: {}\n", oneLine(s.industry));
  md += fmt::format("imported: {}\n", base::FormatTime(now, base::kRFC3339));
  md += fmt::format("refero_id: {}\n", oneLine(s.id));
  md += "---\n\n";
  md += fmt::format("# {} \u2014 Design System\n\n", oneLine(s.siteName));
  if (!s.northStar.empty()) md += fmt::format("> {}\n\n", oneLine(s.northStar));
  // The two spaces before the line break are a markdown hard break; without them the colour scheme
  // would run on in the same line.
  md += fmt::format("Source: [{}]({})  \n", oneLine(s.url), oneLine(s.url));
  md += fmt::format("Color scheme: **{}**\n\n", oneLine(s.colorScheme));
  if (!s.colors.empty()) {
    md += "## Colors\n\n| Name | Hex |\n|------|-----|\n";
    for (const auto& c : s.colors) md += fmt::format("| {} | `{}` |\n", c.name.empty() ? "\u2014" : cell(c.name), cell(c.hex));
    md += "\n";
  }
  if (!s.fonts.empty()) {
    md += "## Typography\n\n";
    for (std::size_t i = 0; i < s.fonts.size(); ++i) {
      // The position picks the label: four fonts come out as Primary, Secondary, Body and Body.
      md += fmt::format("- **{}**: {}\n", i == 0 ? "Primary" : i == 1 ? "Secondary" : "Body", oneLine(s.fonts[i]));
    }
    md += "\n";
  }
  // Empty text gives a null and unreadable text a discarded value; neither is an object, so the
  // detailed sections are left out and the rest of the document is still written.
  RJson full = s.fullResult.empty() ? RJson() : RJson::parse(s.fullResult, nullptr, /*allow_exceptions=*/false);
  if (full.is_object()) {
    if (const RJson* ds = member(full, "designSystem"); ds != nullptr && ds->is_object()) {
      listSection(md, *ds, "tags", "Tags");
      listSection(md, *ds, "dos", "Do");
      listSection(md, *ds, "donts", "Don't");
      if (const RJson* tokens = nonEmptyArray(*ds, "colors")) {
        md += "## Color Tokens (Detailed)\n\n| Hex | Role | Group |\n|-----|------|-------|\n";
        for (const auto& t : *tokens) {
          // Entries of the wrong kind are skipped here, not reported, unlike the strict reading of
          // the style's own colours.
          if (!t.is_object()) continue;
          const RJson* role = member(t, "role");
          const RJson* group = member(t, "group");
          // A missing hex shows as "<nil>", a missing role or group as an empty cell; a role sent
          // as null also shows "<nil>".
          md += fmt::format("| `{}` | {} | {} |\n", cell(plain(member(t, "hex"))), role ? cell(plain(role)) : "",
                            group ? cell(plain(group)) : "");
        }
        md += "\n";
      }
      listSection(md, *ds, "fonts", "Font Stack (Design System)");
    }
    const RJson* raw = member(full, "raw");
    // Either level may be missing or of another kind; member and nonEmptyArray then return null
    // and the section is left out.
    const RJson* colors = raw != nullptr ? member(*raw, "colors") : nullptr;
    if (const RJson* tokens = colors != nullptr ? nonEmptyArray(*colors, "tokens") : nullptr) {
      md += "## Raw Color Tokens\n\n| Hex | Context | Properties | Prominence |\n"
            "|-----|---------|------------|------------|\n";
      // The limit counts positions, skipped entries included: of 25 tokens the first 20 are looked
      // at and the note below says 5 more.
      for (std::size_t i = 0; i < tokens->size() && i < kReferoMaxRawTokens; ++i) {
        const RJson& t = (*tokens)[i];
        if (!t.is_object()) continue;
        const RJson* prominence = member(t, "prominence");
        md += fmt::format("| `{}` | {} | {} | {} |\n", cell(plain(member(t, "hex"))), cell(joinedPlain(t, "contexts")),
                          cell(joinedPlain(t, "properties")), prominence ? cell(plain(prominence)) : "");
      }
      if (tokens->size() > kReferoMaxRawTokens) {
        md += fmt::format("\n*...and {} more tokens*\n", tokens->size() - kReferoMaxRawTokens);
      }
      md += "\n";
    }
  }
  // The layout is given as a sample date and prints the day alone. It uses the same `now` as the
  // `imported` field, so both show the same day.
  md += fmt::format("---\n\n*Imported from [Refero Styles]({}) on {}*\n", home_page,
                    base::FormatTime(now, "2006-01-02"));
  return md;
}

}  // namespace rezaza::server::handlers
