// JSON answers and bodies: the only file of the server framework that sees the full JSON
// header.
#include <nlohmann/json.hpp>

#include "platform/http/ctx.h"
#include "platform/http/status.h"

namespace rezaza::platform::http {

namespace {

// Go's encoder writes <, > and & as \u003c, \u003e, \u0026 and the line and paragraph
// separators as \u2028, \u2029. These can occur only inside strings, so a pass over the
// encoded text is exact.
std::string GoEscape(std::string text) {
  std::size_t extra = 0;
  for (char c : text) {
    if (c == '<' || c == '>' || c == '&') extra += 5;
  }
  bool has_separators = text.find("\xe2\x80\xa8") != std::string::npos ||
                        text.find("\xe2\x80\xa9") != std::string::npos;
  if (extra == 0 && !has_separators) return text;
  std::string out;
  out.reserve(text.size() + extra);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

base::Status Ctx::JSON(const nlohmann::json& value) {
  return RawJSON(GoEscape(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

base::Status Ctx::JSON(const nlohmann::ordered_json& value) {
  return RawJSON(GoEscape(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
}

base::Result<nlohmann::json> Ctx::ParseJSON() const {
  try {
    return nlohmann::json::parse(req_.body);
  } catch (const nlohmann::json::exception& e) {
    return StatusError(kStatusBadRequest, std::string("invalid JSON body: ") + e.what());
  }
}

}  // namespace rezaza::platform::http
