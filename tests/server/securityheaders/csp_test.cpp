/*
 * Checks the Content-Security-Policy code from the inside out: reading the mode from REZAZA_CSP,
 * hashing inline scripts in HTML, collecting the hashes over a file tree, and joining the header
 * value around the request's host. The fixture then puts the middleware into a router and looks at
 * both the response headers and the log file. Trees held in memory take the place of the UI so
 * that a chosen path can fail; one test uses the embedded UI. Log and environment are shared by
 * the whole process, so the tests reset or scope them.
 */
#include "server/securityheaders/csp.h"

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/file_helpers.h"
#include "logging/logger.h"
#include "base/try.h"
#include "platform/http/router.h"
#include "server/securityheaders/security_headers.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The digest covers the exact script text, and these constants leave out the single quotes that
// the header puts round each one. The second text ends in a newline, and losing that one byte
// would change its hash.
constexpr std::string_view kAlertHash = "sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI=";      // alert(1)
constexpr std::string_view kConsoleHash = "sha256-4QeTKmCsTJucSmAlEEuByGUh5NHsXIowSXf1UkIieSc=";  // console.log("a")\n

// Files in memory; `fail_at` makes the walk fail when it reaches that path.
class MapTree final : public FileTree {
 public:
  // `fail_at` has to name an entry of `files`: the walk never reaches a path that is not in the
  // map, and then succeeds.
  explicit MapTree(std::map<std::string, std::string> files, std::string fail_at = {})
      : files_(std::move(files)), fail_at_(std::move(fail_at)) {}
  base::Status Walk(const FileVisitor& visit) const override {
    // std::map iterates in ascending path order, so files that sort before fail_at_ are visited
    // before the error. An error from the visitor ends the walk too.
    for (const auto& [path, content] : files_) {
      if (path == fail_at_) return base::Error("read " + path + ": input/output error");
      RZ_TRY(visit(path, content));
    }
    return base::OkStatus();
  }

 private:
  std::map<std::string, std::string> files_;
  std::string fail_at_;
};

TEST(CspTest, ModeFromEnvironment) {
  struct Case {
    std::optional<std::string> value;
    CspMode want;
  };
  // Letter case and outer blanks don't count, so " Report-Only\t" reads as report-only. A value
  // that is not recognised, such as "yes", keeps the policy enforced, so a mistyped setting does
  // not switch it off.
  for (const Case& c : {Case{std::nullopt, CspMode::kEnforce}, Case{"", CspMode::kEnforce},
                        Case{" Report-Only\t", CspMode::kReportOnly}, Case{"report", CspMode::kReportOnly},
                        Case{"REPORTONLY", CspMode::kReportOnly}, Case{"OFF", CspMode::kOff}, Case{"0", CspMode::kOff},
                        Case{"none", CspMode::kOff}, Case{"false", CspMode::kOff}, Case{"disabled", CspMode::kOff},
                        Case{"yes", CspMode::kEnforce}, Case{"enforce", CspMode::kEnforce}}) {
    // With nullopt the variable is unset, a different case from set but empty, though both give
    // kEnforce.
    testing::ScopedEnv env("REZAZA_CSP", c.value);
    EXPECT_EQ(internal::cspModeFromEnv(), c.want) << c.value.value_or("(unset)");
  }
}

TEST(CspTest, WhichInlineScriptsAreHashed) {
  struct Case {
    std::string html;
    std::vector<std::string> want;
  };
  const std::string alert(kAlertHash);
  const std::string console(kConsoleHash);
  // A script counts when it has no src and its type is missing, empty, module, importmap or
  // JavaScript; JSON blocks are data and need no hash. The type is trimmed and compared without
  // case, so " Module " counts. Empty scripts give nothing. Scripts inside a template count, and
  // repeats stay in document order, hence {alert, alert} in the last case.
  for (const Case& c : {
           Case{"<script>alert(1)</script>", {alert}},
           Case{"<script src=\"/a.js\">alert(1)</script>", {}},
           Case{"<script type=\"application/json\">alert(1)</script>", {}},
           Case{"<script type=\"application/ld+json\">alert(1)</script>", {}},
           Case{"<script type=\" Module \">alert(1)</script>", {alert}},
           Case{"<script type=\"text/javascript\">alert(1)</script>", {alert}},
           Case{"<script type=\"importmap\">alert(1)</script>", {alert}},
           Case{"<script type=\"\">alert(1)</script>", {alert}},
           Case{"<script></script><script type=module></script>", {}},
           Case{"<html><head><script>console.log(\"a\")\n</script></head><body><script>alert(1)</script></body></html>",
                {console, alert}},
           Case{"<script>alert(1)</script><p>&amp;</p><template><script>alert(1)</script></template>", {alert, alert}},
       }) {
    std::vector<std::string> got = internal::inlineScriptHashesInHTML(c.html);
    EXPECT_EQ(got, c.want) << c.html;
  }
  // Script text is raw: entities and markup inside are hashed as written.
  EXPECT_EQ(internal::inlineScriptHashesInHTML("<script>a &amp; '<b>'</script>"),
            internal::inlineScriptHashesInHTML("<body><script>a &amp; '<b>'</script></body>"));
}

TEST(CspTest, HashesOfTheUiAreDistinctAndSorted) {
  const std::string both = "<script>console.log(\"a\")\n</script><script>alert(1)</script>";
  // Two pages share both scripts and a third repeats one, yet only two hashes may come out. The
  // script tag in app.js must add nothing, since the file is not HTML.
  MapTree ui({{"index.html", both},
              {"200.html", both},
              {"sub/404.HTML", "<script>alert(1)</script>"},
              {"app.js", "<script>other()</script>"}});
  RZ_ASSERT_OK_AND_ASSIGN(std::vector<std::string> hashes, internal::inlineScriptHashes(ui));
  // After the common "sha256-", '4' (0x34) sorts below 'b' (0x62), so the console hash leads.
  EXPECT_THAT(hashes, ElementsAre(std::string(kConsoleHash), std::string(kAlertHash)));  // ascending byte order

  RZ_ASSERT_OK_AND_ASSIGN(auto csp, internal::newContentSecurityPolicy(ui, CspMode::kEnforce));
  EXPECT_THAT(csp->head(), HasSubstr("script-src 'self' 'wasm-unsafe-eval' '" + std::string(kConsoleHash) + "' '" +
                                     std::string(kAlertHash) + "' https://"));

  // a.html is visited before b.html fails, yet the call returns the walk's error unchanged and no
  // partial list.
  MapTree broken({{"a.html", "<script>x</script>"}, {"b.html", ""}}, "b.html");
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error err, internal::inlineScriptHashes(broken));
  EXPECT_EQ(err.message(), "read b.html: input/output error");
}

TEST(CspTest, HeaderValueAndRequestHost) {
  RZ_ASSERT_OK_AND_ASSIGN(auto csp, internal::newContentSecurityPolicy(*EmptyFileTree(), CspMode::kEnforce));
  // An empty tree adds no hashes, so this part is constant. It has no connect-src, because that
  // directive depends on the request's host and Value appends it.
  const std::string head =
      "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' https://cdn.jsdelivr.net; "
      "style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; font-src 'self' data: https://fonts.gstatic.com; "
      "img-src 'self' data: blob: https://*.refero.design https://*.gstatic.com; media-src 'self' data: blob:; "
      "worker-src 'self' blob:; frame-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'; "
      "frame-ancestors 'none'";
  const std::string tail =
      "blob: data: https://huggingface.co https://*.huggingface.co https://*.hf.co https://cdn.jsdelivr.net "
      "https://raw.githubusercontent.com https://api.iconify.design";
  EXPECT_EQ(csp->head(), head);
  EXPECT_EQ(csp->tail(), tail);
  // Value puts the host, port included, under both WebSocket schemes between 'self' and the tail.
  // A bracketed IPv6 literal passes as well.
  EXPECT_EQ(csp->Value("localhost:3335"),
            head + "; connect-src 'self' wss://localhost:3335 ws://localhost:3335 " + tail);
  EXPECT_EQ(csp->Value("[::1]:3333"), head + "; connect-src 'self' wss://[::1]:3333 ws://[::1]:3333 " + tail);
  // A host that fails the check is left out and the rest of the value stays as it was. Copied as
  // it came, "x;y" would end the directive early and "a b" would add a second source. The last
  // entry is one character too long: 255 is still accepted below.
  for (const std::string& host : std::vector<std::string>{"", "my_host", "a b", "x;y", std::string(256, 'a')}) {
    EXPECT_EQ(csp->Value(host), head + "; connect-src 'self' " + tail) << host;
  }
  EXPECT_THAT(csp->Value(std::string(255, 'a')), HasSubstr("wss://aaa"));
}

class SecurityHeadersTest : public ::testing::Test {
 protected:
  // The reset comes first because logging state outlives a fixture, and an earlier test in the
  // same process may have left its own behind.
  void SetUp() override {
    logging::ResetForTesting();
    ASSERT_TRUE(logging::Initialize(logs_.str(), false).ok());
  }
  // Runs while logs_ still exists, so logging is reset before the directory object is destroyed.
  void TearDown() override { logging::ResetForTesting(); }

  // A router with the headers middleware in front of two routes.
  platform::http::Response Serve(bool tls, std::shared_ptr<const ContentSecurityPolicy> csp,
                                 std::vector<std::pair<std::string, std::string>> headers,
                                 std::string path = "/api/ping", const platform::http::ProxyTrust& trust = {}) {
    platform::http::Router router;
    // Added ahead of the routes so that their handlers run after it and can overwrite its headers,
    // as /framed does. `csp` may be null, as in the Strict-Transport-Security test.
    router.Use(SecurityHeadersMiddleware(tls, std::move(csp)));
    router.Get("/api/ping", [](platform::http::Ctx& ctx) { return ctx.SendString("pong"); });
    router.Get("/framed", [](platform::http::Ctx& ctx) {
      ctx.Set("X-Frame-Options", "SAMEORIGIN");
      return ctx.SendString("ok");
    });
    platform::http::Request req;
    req.method = "GET";
    req.target = path;
    req.headers.Set("Host", "localhost:3333");
    for (const auto& [k, v] : headers) req.headers.Set(k, v);
    return router.Test(std::move(req), trust);
  }
  // Reads the whole file on each call, so lines logged earlier in the same test are still in the
  // text.
  std::string LogText() const { return testing_helpers::Slurp(logs_.str() + "/rezaza.log"); }

  testing::TempDir logs_;
};

TEST_F(SecurityHeadersTest, FixedHeadersAndPolicyOnARoute) {
  // Clears the variable so that a value set on the machine running the tests can't change the
  // mode.
  testing::ScopedEnv env("REZAZA_CSP", std::nullopt);
  auto csp = SetupContentSecurityPolicy();  // the embedded UI
  // Report-only mode, off mode and a hashing failure each log a line with this text, so its
  // absence shows that the embedded files were hashed and the policy is enforced.
  EXPECT_THAT(LogText(), Not(HasSubstr("Content-Security-Policy")));
  platform::http::Response res = Serve(false, csp, {});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "pong");
  EXPECT_EQ(res.headers.Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(res.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res.headers.Get("X-XSS-Protection"), "0");
  EXPECT_EQ(res.headers.Get("Referrer-Policy"), "strict-origin-when-cross-origin");
  EXPECT_EQ(res.headers.Get("Permissions-Policy"), "camera=(), microphone=(self), geolocation=()");
  // The value is built per request from the Host that Serve sends, localhost:3333.
  EXPECT_EQ(res.headers.Get("Content-Security-Policy"), csp->Value("localhost:3333"));
  EXPECT_FALSE(res.headers.Has("Content-Security-Policy-Report-Only"));
  EXPECT_FALSE(res.headers.Has("Strict-Transport-Security"));

  // Later handlers may replace what the middleware set.
  EXPECT_EQ(Serve(false, csp, {}, "/framed").headers.Get("X-Frame-Options"), "SAMEORIGIN");
  // Unknown paths still carry the headers.
  platform::http::Response missing = Serve(false, csp, {}, "/nowhere");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.headers.Get("X-Frame-Options"), "DENY");
}

TEST_F(SecurityHeadersTest, StrictTransportSecurity) {
  struct Case {
    bool tls;
    std::string forwarded_proto;
    bool hsts;
  };
  // The header is sent when the server itself uses TLS or X-Forwarded-Proto is exactly "https".
  // The match is case-sensitive, and a list such as "https, http" does not count. With TLS on, a
  // forwarded "http" can't take the header away.
  for (const Case& c : {Case{true, "", true}, Case{false, "https", true}, Case{false, "HTTPS", false},
                        Case{false, "https, http", false}, Case{false, "http", false}, Case{true, "http", true}}) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.forwarded_proto.empty()) headers.emplace_back("X-Forwarded-Proto", c.forwarded_proto);
    platform::http::Response res = Serve(c.tls, nullptr, headers);
    // An absent header reads as an empty string here, which is what the cases without it expect.
    // The age is in seconds: 365 × 86400 = 31536000, one year.
    EXPECT_EQ(res.headers.Get("Strict-Transport-Security"), c.hsts ? "max-age=31536000; includeSubDomains" : "")
        << c.tls << " " << c.forwarded_proto;
  }
}

TEST_F(SecurityHeadersTest, ModesAndLogLines) {
  MapTree ui(std::map<std::string, std::string>{{"index.html", "<script>alert(1)</script>"}});
  {
    // SetupContentSecurityPolicy reads the variable when it is called, so this scope must already
    // be open by then.
    testing::ScopedEnv env("REZAZA_CSP", " Report-Only ");
    auto csp = SetupContentSecurityPolicy(&ui);
    platform::http::Response res = Serve(false, csp, {});
    EXPECT_FALSE(res.headers.Has("Content-Security-Policy"));
    EXPECT_THAT(res.headers.Get("Content-Security-Policy-Report-Only"), HasSubstr(std::string(kAlertHash)));
    // The log gives the normalised mode, not the raw value with its blanks and capitals.
    EXPECT_THAT(LogText(), HasSubstr("[WARNING] Content-Security-Policy in report-only mode (REZAZA_CSP=report-only)"));
  }
  {
    testing::ScopedEnv env("REZAZA_CSP", "OFF");
    platform::http::Response res = Serve(false, SetupContentSecurityPolicy(&ui), {});
    EXPECT_FALSE(res.headers.Has("Content-Security-Policy"));
    EXPECT_FALSE(res.headers.Has("Content-Security-Policy-Report-Only"));
    // Turning the policy off leaves the other headers in place.
    EXPECT_EQ(res.headers.Get("X-Frame-Options"), "DENY");
    EXPECT_THAT(LogText(), HasSubstr("[WARNING] Content-Security-Policy disabled (REZAZA_CSP=off)"));
  }
  {
    testing::ScopedEnv env("REZAZA_CSP", std::nullopt);
    MapTree broken(std::map<std::string, std::string>{{"index.html", "<script>alert(1)</script>"}}, "index.html");
    auto csp = SetupContentSecurityPolicy(&broken);
    EXPECT_EQ(csp->mode(), CspMode::kEnforce);
    EXPECT_THAT(csp->head(), HasSubstr("script-src 'self' 'wasm-unsafe-eval' https://"));
    EXPECT_THAT(LogText(), HasSubstr("[ERROR] Content-Security-Policy: failed to hash inline scripts: read index.html: "
                                     "input/output error"));
  }
}

TEST_F(SecurityHeadersTest, ForwardedHostCountsOnlyFromTrustedProxy) {
  RZ_ASSERT_OK_AND_ASSIGN(auto csp, internal::newContentSecurityPolicy(*EmptyFileTree(), CspMode::kEnforce));
  platform::http::ProxyTrust trust{.header = "X-Forwarded-For", .trusted = {"127.0.0.1"}};
  // Only the first name of the list is used, so "app.example.test, other" gives app.example.test.
  std::vector<std::pair<std::string, std::string>> fwd = {{"X-Forwarded-Host", "app.example.test, other"}};
  EXPECT_THAT(Serve(false, csp, fwd, "/api/ping", trust).headers.Get("Content-Security-Policy"),
              HasSubstr("connect-src 'self' wss://app.example.test ws://app.example.test blob:"));
  // With the default ProxyTrust the same header is ignored and Host decides.
  EXPECT_THAT(Serve(false, csp, fwd).headers.Get("Content-Security-Policy"),
              HasSubstr("connect-src 'self' wss://localhost:3333 ws://localhost:3333 blob:"));
}

}  // namespace
}  // namespace rezaza::server
