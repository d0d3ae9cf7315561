#include "desktop/diag_script.h"

#include <cstdlib>

#include "base/files.h"
#include "base/hex.h"

namespace rezaza::desktop {

namespace {

constexpr std::string_view kDiagScript = R"js((function () {
  if (window.__rezazaDiag) return;
  window.__rezazaDiag = true;
  const report = (kind, data) => {
    try {
      window.webkit.messageHandlers.external.postMessage("rezaza-diag:" + kind + " " + JSON.stringify(data));
    } catch (e) {}
  };
  document.addEventListener("securitypolicyviolation", (e) => {
    report("csp", { directive: e.violatedDirective, blocked: e.blockedURI, source: e.sourceFile, line: e.lineNumber });
  });
  const consoleError = console.error;
  console.error = function (...args) {
    try {
      const text = args.map((a) => (a && a.stack) ? a.stack : String(a)).join(" ").slice(0, 500);
      report("console.error", text);
    } catch (e) {}
    return consoleError.apply(this, args);
  };
  window.addEventListener("error", (e) => {
    report("error", { message: e.message, source: e.filename, line: e.lineno });
  });
  const FormerSocket = window.WebSocket;
  if (FormerSocket) {
    const Socket = function (url, protocols) {
      const ws = protocols === undefined ? new FormerSocket(url) : new FormerSocket(url, protocols);
      report("ws.new", { url: String(url) });
      ws.addEventListener("open", () => report("ws.open", { url: String(url) }));
      ws.addEventListener("close", (e) => report("ws.close", { url: String(url), code: e.code }));
      return ws;
    };
    Socket.prototype = FormerSocket.prototype;
    for (const k of ["CONNECTING", "OPEN", "CLOSING", "CLOSED"]) Socket[k] = FormerSocket[k];
    window.WebSocket = Socket;
  }
  report("page", "diag installed at " + String(location.href).replace(/t=[0-9a-fA-F]+/g, "t=***"));
  let last = "";
  const page = () => {
    let nuxt = false;
    try {
      const root = document.getElementById("__nuxt");
      nuxt = !!(root && root.children.length > 0);
    } catch (e) {}
    const shell = /(?:^|;\s*)rezaza_desktop=gtk(?:;|$)/.test(document.cookie) ? "gtk" : "web";
    const text = location.pathname + " | " + document.title + " | nuxt=" + nuxt + " | shell=" + shell;
    if (text !== last) {
      last = text;
      report("page", text);
    }
  };
  setInterval(page, 1000);
})();
)js";

}  // namespace

std::string DiagnosticScript() {
  std::string script(kDiagScript);
  const char* extra = std::getenv("REZAZA_DESKTOP_DIAG_SCRIPT");
  if (extra != nullptr && *extra != '\0') {
    if (auto text = base::ReadFile(extra)) script += "\n" + *text;
  }
  return script;
}

std::string MaskToken(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text.substr(i, 2) == "t=" && i + 2 < text.size() && base::HexDigitValue(text[i + 2]) >= 0) {
      out += "t=***";
      i += 2;
      while (i < text.size() && base::HexDigitValue(text[i]) >= 0) ++i;
      continue;
    }
    out += text[i++];
  }
  return out;
}

}  // namespace rezaza::desktop
