// The page a browser shows at the end of a vorn authorization (the OAuth callback, on the
// loopback server and on the main server): whether vorn is connected, why not, and a link
// back into Rezaza, which the page follows by itself after a moment.
//
// The page carries no value in its script: the script is fixed text allowed by its hash in
// the page's own content-security policy, and every value of the page is escaped for its
// place in the markup.
//
// Threads: every function is safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "vorn/flow.h"

namespace rezaza::platform::http {
class Ctx;
}  // namespace rezaza::platform::http

namespace rezaza::vorn {

// The desktop application's own URL scheme; a back address in it opens the application.
inline constexpr std::string_view kDesktopScheme = "rezaza://";
// How long the page waits before it follows its back link.
inline constexpr int kDesktopReturnMs = 300;
inline constexpr int kBrowserReturnMs = 1500;

struct CallbackPage {
  bool OK = false;
  std::string Message;
  std::string Hint;
  std::string Back;    // the link back; empty: none
  std::string BackJS;  // the same address, followed by the page's script
  bool Desktop = false;
};

// The page data of a flow's outcome: OK for status "connected"; the message is the error
// description, else the error code. The back link is the flow's return address when it
// parses as an absolute URL with a host and the scheme https, http or rezaza, with
// `vorn_connected` (the connection id) or `vorn_error` and, when there is one,
// `vorn_error_description` set in its query (other parameters kept, keys sorted).
CallbackPage callbackPageData(const FlowStatus& status);

// The HTML of the page.
std::string callbackPageHTML(const CallbackPage& page);

// The page's content-security policy: nothing but its inline style and its fixed script.
const std::string& callbackPagePolicy();

// Writes the page of `status`: 200 when connected, else 400, with Content-Type
// "text/html; charset=utf-8", Cache-Control "no-store", Referrer-Policy "no-referrer",
// X-Frame-Options "DENY" and the page's content-security policy.
base::Status RenderCallbackPage(platform::http::Ctx& c, const FlowStatus& status);

}  // namespace rezaza::vorn
