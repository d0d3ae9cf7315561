#include "vorn/callback_page.h"

#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/text.h"
#include "platform/http/ctx.h"
#include "platform/http/url.h"
#include "vorn/manager.h"

namespace rezaza::vorn {
namespace {

// Fixed text: the values it acts on come from the markup (the back link and its delay), so
// its hash never changes and no value can turn into script.
constexpr std::string_view kPageScript =
    "(function(){try{if(window.opener&&!window.opener.closed){window.close();}}catch(e){}"
    "var a=document.getElementById(\"back\");if(!a)return;"
    "var d=parseInt(a.getAttribute(\"data-delay\"),10)||1500;var u=a.getAttribute(\"href\");"
    "setTimeout(function(){if(!window.closed){window.location.replace(u);}},d);})();";

constexpr std::string_view kPageStyle =
    "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#0f1115;"
    "color:#e6e6e6;font-family:system-ui,-apple-system,Segoe UI,sans-serif}"
    ".card{max-width:30rem;margin:1rem;padding:2rem 2.5rem;border-radius:14px;background:#1a1d24;"
    "text-align:center;box-shadow:0 8px 32px rgba(0,0,0,.45)}"
    "h1{font-size:1.4rem;margin:0 0 1rem}.ok{color:#4ade80}.fail{color:#f87171}"
    "p{line-height:1.5}.hint{color:#b4b9c4}a{color:#93c5fd}";

// Escapes text for an element's content or a quoted attribute value.
std::string escapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out.push_back(ch);
    }
  }
  return out;
}

// The return address with the outcome in its query, or empty when it may not be linked.
std::string backLink(const FlowStatus& status, bool ok) {
  if (status.ReturnTo.empty()) return {};
  auto u = platform::http::ParseURL(status.ReturnTo);
  if (!u.ok() || u->host.empty()) return {};
  const std::string scheme = base::AsciiLower(u->scheme);
  if (scheme != "https" && scheme != "http" && scheme != "rezaza") return {};

  std::vector<std::pair<std::string, std::string>> set;
  if (ok) {
    set.emplace_back("vorn_connected", std::to_string(status.connection_id));
  } else {
    set.emplace_back("vorn_error", status.error);
    if (!status.error_description.empty()) set.emplace_back("vorn_error_description", status.error_description);
  }
  const platform::http::QueryValues given = platform::http::QueryValues::Parse(u->raw_query);
  platform::http::QueryValues query;
  for (const auto& [k, v] : given.pairs()) {
    bool replaced = false;
    for (const auto& s : set) replaced = replaced || s.first == k;
    if (!replaced) query.Add(k, v);
  }
  for (auto& [k, v] : set) query.Add(std::move(k), std::move(v));

  std::string out = scheme + "://" + u->host + u->raw_path + "?" + query.Encode();
  if (!u->fragment.empty()) out += "#" + u->fragment;
  return out;
}

}  // namespace

CallbackPage callbackPageData(const FlowStatus& status) {
  CallbackPage p;
  p.OK = status.status == "connected";
  p.Message = status.error_description.empty() ? status.error : status.error_description;
  p.Hint = status.hint;
  p.Back = backLink(status, p.OK);
  p.BackJS = p.Back;
  p.Desktop = p.Back.starts_with(kDesktopScheme);
  return p;
}

std::string callbackPageHTML(const CallbackPage& page) {
  const std::string_view heading = page.OK ? "vorn connected" : "vorn connection failed";
  std::string html;
  html.reserve(4096);
  html += "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
          "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
  html += "<title>";
  html += heading;
  html += " \xC2\xB7 Rezaza</title><style>";
  html += kPageStyle;
  html += "</style></head><body><main class=\"card\">";
  if (page.OK) {
    html += "<h1 class=\"ok\">vorn connected</h1><p>Rezaza can now use this vorn app.</p>";
    html += page.Desktop ? "<p>Switching back to the Rezaza app. You can close this tab.</p>"
                         : "<p>You can close this tab.</p>";
  } else {
    html += "<h1 class=\"fail\">vorn connection failed</h1><p>" + escapeHTML(page.Message) + "</p>";
    if (!page.Hint.empty()) html += "<p class=\"hint\">" + escapeHTML(page.Hint) + "</p>";
  }
  if (!page.Back.empty()) {
    html += "<p><a id=\"back\" href=\"" + escapeHTML(page.Back) + "\" data-delay=\"" +
            std::to_string(page.Desktop ? kDesktopReturnMs : kBrowserReturnMs) + "\">";
    html += page.Desktop ? "Open Rezaza" : "Back to Rezaza \xE2\x86\x92 Connectors";
    html += "</a></p>";
  }
  html += "</main><script>";
  html += kPageScript;
  html += "</script></body></html>\n";
  return html;
}

const std::string& callbackPagePolicy() {
  static const std::string* const policy = new std::string(
      "default-src 'none'; style-src 'unsafe-inline'; script-src 'sha256-" +
      base::Base64Encode(base::Sha256(kPageScript)) +
      "'; img-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  return *policy;
}

base::Status RenderCallbackPage(platform::http::Ctx& c, const FlowStatus& status) {
  const CallbackPage page = callbackPageData(status);
  c.Set("Cache-Control", "no-store");
  c.Set("Referrer-Policy", "no-referrer");
  c.Set("X-Frame-Options", "DENY");
  c.Set("Content-Security-Policy", callbackPagePolicy());
  c.Status(page.OK ? 200 : 400);
  return c.Send(callbackPageHTML(page), "text/html; charset=utf-8");
}

base::Status Manager::ServeCallback(platform::http::Ctx& c) {
  const vorn::FlowStatus outcome =
      CompleteAuthorization(c.Context(), c.Query("state"), c.Query("code"), c.Query("error"),
                            c.Query("error_description"));
  return RenderCallbackPage(c, outcome);
}

}  // namespace rezaza::vorn
