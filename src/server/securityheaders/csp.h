// The content-security policy of every response of the local server. Built once at set-up
// over the embedded web UI: its inline scripts are allowed by their SHA-256 hashes and no
// other inline script runs. REZAZA_CSP switches it to report-only or off.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "server/securityheaders/file_tree.h"

namespace rezaza::platform::http {
class Ctx;
}  // namespace rezaza::platform::http

namespace rezaza::server {

enum class CspMode { kEnforce, kReportOnly, kOff };
// "enforce", "report-only", "off".
std::string_view CspModeName(CspMode mode);

inline constexpr std::string_view kCspEnvVar = "REZAZA_CSP";
// The folder of the embedded assets that the static UI serves.
inline constexpr std::string_view kWebUiRoot = "frontend/.output/public";
// A request host longer than this (or with other characters than letters, digits, "-",
// ".", ":", "[" and "]") gets no ws:/wss: source.
inline constexpr size_t kMaxCspHostBytes = 255;

// Read-only after construction; shared by all requests without a lock.
class ContentSecurityPolicy {
 public:
  ContentSecurityPolicy(CspMode mode, std::string head, std::string tail)
      : mode_(mode), head_(std::move(head)), tail_(std::move(tail)) {}

  CspMode mode() const { return mode_; }
  // Every directive but connect-src, joined by "; ".
  const std::string& head() const { return head_; }
  // The fixed sources that end connect-src.
  const std::string& tail() const { return tail_; }

  // The header value for a request to `host`: the head, then connect-src with 'self',
  // the wss:// and ws:// forms of the host when it qualifies, and the tail.
  std::string Value(std::string_view host) const;
  // Sets Content-Security-Policy (enforce) or Content-Security-Policy-Report-Only on the
  // response; nothing when off.
  void Apply(platform::http::Ctx& ctx) const;

 private:
  CspMode mode_;
  std::string head_;
  std::string tail_;
};

// The policy of the running server: the mode from REZAZA_CSP, hashes from `ui` (the
// embedded web UI when null). A failure to read the UI is logged at ERROR and gives a
// policy without hashes; off and report-only are logged as WARNING.
std::shared_ptr<const ContentSecurityPolicy> SetupContentSecurityPolicy(const FileTree* ui = nullptr);

namespace internal {

// REZAZA_CSP trimmed and lower-cased: "0", "off", "none", "false", "disabled" -> off;
// "report", "reportonly", "report-only" -> report-only; anything else -> enforce.
CspMode cspModeFromEnv();

// The policy over the files of `ui`; fails with the first error of hashing.
base::Result<std::shared_ptr<const ContentSecurityPolicy>> newContentSecurityPolicy(const FileTree& ui, CspMode mode);

// The distinct "sha256-<base64>" tokens of the inline scripts of every ".html" file (any
// letter case) of `ui`, in ascending byte order; or the first error of walking or reading.
base::Result<std::vector<std::string>> inlineScriptHashes(const FileTree& ui);

// The hash tokens of one HTML document's inline scripts, in document order: scripts
// without `src` whose `type` (trimmed, lower-cased) is empty or a JavaScript, module,
// import-map or speculation-rules type, and whose text is not empty.
std::vector<std::string> inlineScriptHashesInHTML(std::string_view html);

// Whether a request host may appear in connect-src.
bool cspHostQualifies(std::string_view host);

}  // namespace internal

}  // namespace rezaza::server
