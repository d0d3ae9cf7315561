/*
 * Builds the web UI's Content-Security-Policy once at set-up and completes it for each response.
 * Set-up reads the mode, hashes the UI's inline scripts and stores two strings: the finished
 * directives, and the fixed end of connect-src. Apply then joins them around the WebSocket sources
 * for the request's host, the one part that varies. The policy object is const and shared, so
 * responses only read it.
 */
#include "server/securityheaders/csp.h"

#include <cstdlib>

#include <fmt/core.h>

#include "base/error.h"
#include "base/try.h"
#include "logging/logger.h"
#include "platform/http/ctx.h"
#include "server/text.h"

namespace rezaza::server {
namespace {

// The outside hosts the web UI loads from, by role.
constexpr std::string_view kScriptCdnHost = "https://cdn.jsdelivr.net";
constexpr std::string_view kFontStylesheetHost = "https://fonts.googleapis.com";
constexpr std::string_view kFontFileHost = "https://fonts.gstatic.com";
constexpr std::string_view kDesignReferenceImages = "https://*.refero.design";
constexpr std::string_view kFontStaticContent = "https://*.gstatic.com";
constexpr std::string_view kModelHubHost = "https://huggingface.co";
// A wildcard matches subdomains but not the bare domain, so the entry above is needed as well.
constexpr std::string_view kModelHubSubdomains = "https://*.huggingface.co";
constexpr std::string_view kModelHubShortSubdomains = "https://*.hf.co";
constexpr std::string_view kRawFileHost = "https://raw.githubusercontent.com";
constexpr std::string_view kIconApiHost = "https://api.iconify.design";

// Serves two levels: a space joins the sources within script-src, and "; " joins whole directives.
// An empty list gives an empty string.
std::string JoinSources(const std::vector<std::string>& sources, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < sources.size(); ++i) {
    if (i > 0) out += sep;
    out += sources[i];
  }
  return out;
}

}  // namespace

std::string_view CspModeName(CspMode mode) {
  switch (mode) {
    case CspMode::kReportOnly:
      return "report-only";
    case CspMode::kOff:
      return "off";
    // Leaves the switch for the shared return, so a value outside the enumeration also reads as
    // "enforce".
    case CspMode::kEnforce:
      break;
  }
  return "enforce";
}

std::string ContentSecurityPolicy::Value(std::string_view host) const {
  std::string v;
  // The fixed text added below comes to at most 34 bytes, so 48 leaves room and the string grows
  // without reallocating.
  v.reserve(head_.size() + tail_.size() + 2 * host.size() + 48);
  v += head_;
  v += "; connect-src 'self'";
  if (internal::cspHostQualifies(host)) {
    v += " wss://";
    v += host;
    v += " ws://";
    v += host;
  }
  v += ' ';
  v += tail_;
  return v;
}

void ContentSecurityPolicy::Apply(platform::http::Ctx& ctx) const {
  if (mode_ == CspMode::kOff) return;
  const std::string value = Value(ctx.Host());
  ctx.Set(mode_ == CspMode::kReportOnly ? "Content-Security-Policy-Report-Only" : "Content-Security-Policy", value);
}

std::shared_ptr<const ContentSecurityPolicy> SetupContentSecurityPolicy(const FileTree* ui) {
  const CspMode mode = internal::cspModeFromEnv();
  // Declared outside the branch because `ui` points into it until the policy is built.
  std::unique_ptr<FileTree> embedded;
  if (ui == nullptr) {
    embedded = EmbeddedFileTree(std::string(kWebUiRoot));
    ui = embedded.get();
  }
  auto policy = internal::newContentSecurityPolicy(*ui, mode);
  std::shared_ptr<const ContentSecurityPolicy> csp;
  if (policy.ok()) {
    csp = *policy;
  } else {
    logging::Error("Content-Security-Policy: failed to hash inline scripts: {}", policy.error().message());
    // Without hashes the UI's inline scripts are blocked, but every other rule still holds.
    csp = internal::newContentSecurityPolicy(*EmptyFileTree(), mode).value();
  }
  if (mode == CspMode::kOff) logging::Warning("Content-Security-Policy disabled (REZAZA_CSP=off)");
  if (mode == CspMode::kReportOnly) {
    logging::Warning("Content-Security-Policy in report-only mode (REZAZA_CSP=report-only)");
  }
  return csp;
}

namespace internal {

CspMode cspModeFromEnv() {
  const char* raw = std::getenv(std::string(kCspEnvVar).c_str());
  // Unset and empty both become "", which enforces, as does an unknown word such as "on". "
  // Report-Only " is trimmed and lowered first, so it selects report-only.
  const std::string v = AsciiLower(TrimSpace(raw != nullptr ? raw : ""));
  if (v == "0" || v == "off" || v == "none" || v == "false" || v == "disabled") return CspMode::kOff;
  if (v == "report" || v == "reportonly" || v == "report-only") return CspMode::kReportOnly;
  return CspMode::kEnforce;
}

// The host comes from the request and is pasted into the header, so a space or ';' in it could add
// a source or end the directive. Colons and brackets are let through for ports and IPv6, as in
// "[::1]:8080".
bool cspHostQualifies(std::string_view host) {
  if (host.empty() || host.size() > kMaxCspHostBytes) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

base::Result<std::shared_ptr<const ContentSecurityPolicy>> newContentSecurityPolicy(const FileTree& ui, CspMode mode) {
  // A failure to hash returns from here with the error, and the caller falls back to an empty
  // tree.
  std::vector<std::string> hashes = RZ_TRY(inlineScriptHashes(ui));
  std::vector<std::string> script = {"script-src", "'self'", "'wasm-unsafe-eval'"};
  // CSP wants hash sources in single quotes; unquoted, they would not be read as hashes.
  for (const std::string& h : hashes) script.push_back("'" + h + "'");
  script.emplace_back(kScriptCdnHost);

  // connect-src is left out because Value appends it per host. Adding it here would make Value's
  // the second one, and browsers ignore a repeated directive.
  const std::vector<std::string> directives = {
      "default-src 'self'",
      JoinSources(script, " "),
      fmt::format("style-src 'self' 'unsafe-inline' {}", kFontStylesheetHost),
      fmt::format("font-src 'self' data: {}", kFontFileHost),
      fmt::format("img-src 'self' data: blob: {} {}", kDesignReferenceImages, kFontStaticContent),
      "media-src 'self' data: blob:",
      "worker-src 'self' blob:",
      "frame-src 'self'",
      "object-src 'none'",
      "base-uri 'self'",
      "form-action 'self'",
      "frame-ancestors 'none'",
  };
  // Only sources, with no directive name and no leading space: Value writes both before it.
  std::string tail = fmt::format("blob: data: {} {} {} {} {} {}", kModelHubHost, kModelHubSubdomains,
                                 kModelHubShortSubdomains, kScriptCdnHost, kRawFileHost, kIconApiHost);
  return std::make_shared<const ContentSecurityPolicy>(mode, JoinSources(directives, "; "), std::move(tail));
}

}  // namespace internal

}  // namespace rezaza::server
