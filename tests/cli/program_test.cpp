// The built `rezaza` under a temporary HOME: the command tree's exits and streams, and the
// `cert` command with real openssl and Debian's mkcert (CAROOT in a temporary folder; never
// -install, which would change the machine's trust store).
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli_test_util.h"
#include "platform/http/listener.h"
#include "platform/http/server.h"
#include "platform/httpclient/client.h"
#include "server/certificates/certificates.h"
#include "testing/temp_dir.h"

namespace rezaza::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using cli_testing::Outcome;
using cli_testing::RunProgram;

// Binary mode keeps the bytes as they are on disk, which the equality checks on `Files()` rely on.
// A file that cannot be opened gives an empty string, the same as an empty file.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ProgramTest : public ::testing::Test {
 protected:
  // `certs_` lies under `home_`, so tests can place certificates before the program first runs.
  // `no_mkcert_` is created and left empty, so a PATH made of it alone finds no mkcert.
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(caroot_);
    fs::create_directories(no_mkcert_);
    fs::create_directories(certs_);
  }

  // `rezaza args...` with PATH = `path` (a folder without mkcert by default).
  Outcome Rezaza(std::vector<std::string> args, const std::string& path = "") {
    // An empty `path` stands for the default folder, so a test cannot ask for an empty PATH
    // through this helper.
    return RunProgram(REZAZA_BIN, std::move(args),
                      {"HOME=" + home_.string(), "PATH=" + (path.empty() ? no_mkcert_.string() : path),
                       "CAROOT=" + caroot_.string()});
  }
  Outcome Openssl(std::vector<std::string> args) { return RunProgram("/usr/bin/openssl", std::move(args), {"PATH=/usr/bin"}); }

  // The four files' contents (absent: missing), and any other file of the folder.
  std::map<std::string, std::string> Files() {
    // Keyed by bare file name and sorted, so two snapshots compare with `==`: a changed byte, a
    // missing file or a stray temporary file each make them differ. The folder must exist, because
    // the iterator throws otherwise.
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(certs_)) files[e.path().filename().string()] = Slurp(e.path());
    return files;
  }

  // The ASSERT leaves only this helper, so the calling test goes on after a failure here. A
  // negative `validity` gives a certificate that has already expired.
  void SelfSigned(const fs::path& cert, const fs::path& key, std::chrono::seconds validity) {
    ASSERT_TRUE(server::internal::generateSelfSignedCert(cert.string(), key.string(), validity).ok());
  }

  // Must stay the first member: the paths below are initialized from it in declaration order.
  testing::TempDir dir_;
  fs::path home_ = dir_.path() / "home";
  fs::path caroot_ = dir_.path() / "caroot";
  fs::path no_mkcert_ = dir_.path() / "bin";
  fs::path certs_ = home_ / ".claude" / "rezaza" / "certs";
};

TEST_F(ProgramTest, AFailingSubcommandReportsTwiceAndExitsOne) {
  const Outcome run = Rezaza({"gpu", "run"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  // Cobra-style output puts the error before the usage text and again as the last line. The two
  // checks leave the flag list between them free to change.
  EXPECT_TRUE(run.err.starts_with("Error: requires at least 1 arg(s), only received 0\nUsage:\n  rezaza gpu run <command> [flags]\n"))
      << run.err;
  EXPECT_TRUE(run.err.ends_with("\nError: requires at least 1 arg(s), only received 0\n")) << run.err;

  // `-la` is read as a cluster of one-letter flags, so parsing stops at `l` and the message quotes
  // both the letter and the whole cluster.
  const Outcome unknown_flag = Rezaza({"cert", "-la"});
  EXPECT_EQ(unknown_flag.status, 1);
  EXPECT_TRUE(unknown_flag.err.starts_with("Error: unknown shorthand flag: 'l' in -la\n")) << unknown_flag.err;
}

TEST_F(ProgramTest, McpServerHelpOpensNoDatabase) {
  const Outcome help = Rezaza({"mcp-server", "--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_NE(help.out.find("rezaza-agent-ecosystem"), std::string::npos);
  // SetUp has already made this folder, so the database is not absent merely for want of a place
  // to put it.
  EXPECT_FALSE(fs::exists(home_ / ".claude" / "rezaza" / "rezaza.db"));
}

TEST_F(ProgramTest, CertWithoutFilesReportsNone) {
  // `--mkcert` without `--regenerate` creates nothing: both forms must print exactly this report,
  // with no further line.
  for (std::vector<std::string> args : {std::vector<std::string>{"cert"}, std::vector<std::string>{"cert", "--mkcert"}}) {
    const Outcome o = Rezaza(args);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "═══ TLS Certificate Information ═══\n\n⚠ No certificates found\n");
  }
}

TEST_F(ProgramTest, RegenerateWithoutMkcertMakesAServerPairThatServesTls) {
  fs::remove_all(home_ / ".claude");  // the folder is made (0700) when missing
  const Outcome o = Rezaza({"cert", "--regenerate", "--mkcert"});
  ASSERT_EQ(o.status, 0) << o.err;
  // Asking for mkcert when PATH has none is not an error: the program falls back to a self-signed
  // pair, says so and still exits 0.
  EXPECT_NE(o.out.find("⚠ Certificate Type: self-signed (not trusted)"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("ℹ mkcert is not installed"), std::string::npos) << o.out;
  const fs::path cert = certs_ / "server.crt", key = certs_ / "server.key";
  // A self-signed certificate is its own issuer, so the same file serves as CA and as subject. The
  // purpose option also requires that it may be used by a TLS server.
  const Outcome verify = Openssl({"verify", "-purpose", "sslserver", "-CAfile", cert.string(), cert.string()});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  // After masking, the comparison is exact: the key must be 0600 and the folder 0700, so one extra
  // group or other bit fails the test.
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(certs_).permissions() & fs::perms::all, fs::perms::owner_all);

  // The server's TLS with those files: a client trusting that certificate is answered, one
  // that trusts only another is refused.
  platform::http::Server server({.tls = platform::http::TlsFiles{cert.string(), key.string()}});
  server.router().Get("/hi", [](platform::http::Ctx& c) { return c.SendString("hi"); });
  // Port 0 lets the system pick a free port. The URL has to be built from `port()` before the
  // listener is moved into the server.
  auto listener = platform::http::Listener::Bind("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  const std::string url = "https://127.0.0.1:" + std::to_string(listener->port()) + "/hi";
  ASSERT_TRUE(server.Start(std::move(*listener)).ok());
  platform::httpclient::Client client;
  platform::httpclient::Request trusting{.url = url};
  trusting.ca_file = cert.string();
  auto answered = client.Do(base::Background(), trusting);
  ASSERT_TRUE(answered.ok()) << answered.error().message();
  EXPECT_EQ(answered->body, "hi");
  // This certificate is also within its validity, so the CA file is the only thing that differs
  // between the two requests.
  const fs::path other = dir_.path() / "other.crt";
  SelfSigned(other, dir_.path() / "other.key", 24h);
  platform::httpclient::Request stranger{.url = url};
  stranger.ca_file = other.string();
  EXPECT_FALSE(client.Do(base::Background(), stranger).ok());
  (void)server.Shutdown(5s);
}

TEST_F(ProgramTest, RegenerateWithMkcertMakesATrustedPairAndDropsTheOldOne) {
  // The old pair is still valid for a day, so its removal follows from the regeneration and not
  // from expiry.
  SelfSigned(certs_ / "server.crt", certs_ / "server.key", 24h);
  // No `--mkcert` here: finding the tool on PATH is enough to choose it.
  const Outcome o = Rezaza({"cert", "--regenerate"}, "/usr/bin");
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("ℹ mkcert detected - will generate trusted certificates\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("✓ Certificate Type: mkcert (trusted)\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("✓ PWA Installation: Ready\n"), std::string::npos) << o.out;
  // This certificate is signed by the root that mkcert keeps in CAROOT, so the root is the CA file
  // here, not the certificate itself.
  const Outcome verify = Openssl({"verify", "-purpose", "sslserver", "-CAfile", (caroot_ / "rootCA.pem").string(),
                                  (certs_ / "localhost.pem").string()});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  const auto files = Files();
  EXPECT_EQ(files.size(), 2u);  // the self-signed pair is gone, no file left behind
  EXPECT_TRUE(files.contains("localhost.pem") && files.contains("localhost-key.pem"));
}

TEST_F(ProgramTest, ExpiryLinesFollowTheDaysLeft) {
  struct Case {
    std::chrono::seconds validity;
    std::string want;
    bool hint;
  };
  // Days are rounded down and the warning covers fewer than 30. 29 days 23 hours is 719 hours,
  // which gives 29 and the hint; 721 hours gives 30 and no hint. The spare hour keeps the second
  // case at 30 although some time passes before the program reads the file.
  for (const auto& [validity, want, hint] : {
           Case{29 * 24h + 23h, "⚠ Expires in: 29 days\n", true},
           Case{30 * 24h + 1h, "✓ Expires in: 30 days\n", false},
       }) {
    SelfSigned(certs_ / "server.crt", certs_ / "server.key", validity);
    const Outcome o = Rezaza({"cert", "--info"});
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(o.out.find(want), std::string::npos) << o.out;
    // Compares presence with `hint`, so the second case also proves that the line is absent.
    EXPECT_EQ(o.out.find("  Consider regenerating: rezaza cert --regenerate\n") != std::string::npos, hint) << o.out;
    EXPECT_NE(o.out.find("⚠ PWA Installation: Limited\n"), std::string::npos) << o.out;
  }
}

TEST_F(ProgramTest, AnExpiredMkcertPairHasNoPwaLine) {
  // The pair is self-signed but carries the mkcert file names, and the report below still calls it
  // mkcert: the type follows from the names, not from the issuer.
  SelfSigned(certs_ / "localhost.pem", certs_ / "localhost-key.pem", -1h);
  const Outcome o = Rezaza({"cert"}, "/usr/bin");
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.out.find("✓ Certificate Type: mkcert (trusted)\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("✗ Certificate is invalid or expired\n  Run: rezaza cert --regenerate\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("✓ mkcert is installed\n"), std::string::npos) << o.out;
  // Searches for the bare word, so neither the Ready nor the Limited line may appear for an
  // expired pair.
  EXPECT_EQ(o.out.find("PWA"), std::string::npos) << o.out;
}

TEST_F(ProgramTest, BrokenFilesAreReportedInvalid) {
  struct Case {
    std::string cert_text;
    bool with_key;
    std::string want;
  };
  for (const auto& [cert_text, with_key, want] : {
           Case{"not a certificate\n", true, "✗ Certificate is invalid or expired\n"},
           Case{"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", true,
                "✗ Certificate is invalid or expired\n"},
           Case{"", false, "⚠ No certificates found\n"},  // a key without its certificate
       }) {
    // Starts each case from an empty folder; otherwise the `server.crt` of the second case would
    // still be there for the third.
    fs::remove_all(certs_);
    fs::create_directories(certs_);
    // Each temporary stream is closed at the end of its statement, so the contents are on disk
    // before the program starts.
    if (!cert_text.empty()) std::ofstream(certs_ / "server.crt") << cert_text;
    if (with_key) std::ofstream(certs_ / "server.key") << "key";
    if (!with_key) std::ofstream(certs_ / "localhost-key.pem") << "key";
    const Outcome o = Rezaza({"cert"});
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(o.out.find(want), std::string::npos) << o.out;
  }
}

TEST_F(ProgramTest, InfoWinsAndAFailedRegenerationKeepsTheOldPair) {
  SelfSigned(certs_ / "server.crt", certs_ / "server.key", 24h);
  SelfSigned(certs_ / "localhost.pem", certs_ / "localhost-key.pem", 24h);
  // With both pairs present, this snapshot of four files is the reference for the two runs below.
  const auto before = Files();

  const Outcome info = Rezaza({"cert", "--info", "--regenerate"});
  EXPECT_EQ(info.status, 0);
  EXPECT_EQ(info.out.find("Regenerating"), std::string::npos) << info.out;
  EXPECT_EQ(Files(), before);

  // An mkcert that knows its CA root and then fails to make the pair.
  const fs::path bin = dir_.path() / "failing-bin";
  fs::create_directories(bin);
  // PATH will hold this folder alone, so the script names `/bin/sh` in full and uses nothing but
  // shell builtins.
  std::ofstream(bin / "mkcert") << "#!/bin/sh\nif [ \"$1\" = -CAROOT ]; then echo \"$CAROOT\"; exit 0; fi\n"
                                   "echo 'disk full' >&2\nexit 1\n";
  // Without the execute bit the program could not run the script, and the failure would be a
  // different one.
  fs::permissions(bin / "mkcert", fs::perms::owner_all);
  const Outcome failed = Rezaza({"cert", "--regenerate", "--mkcert"}, bin.string());
  EXPECT_EQ(failed.status, 1);
  // The message chains each layer's context and ends with the tool's exit status and what it wrote
  // to stderr.
  EXPECT_NE(failed.err.find("Error: certificate regeneration failed: failed to generate mkcert certificates: mkcert "
                            "generation failed: exit status 1 - output: disk full"),
            std::string::npos)
      << failed.err;
  // Old files may go only once the new pair exists, so a failed generation must not reach the
  // removal message.
  EXPECT_EQ(failed.out.find("Removed existing certificates"), std::string::npos) << failed.out;
  EXPECT_EQ(Files(), before);  // byte-equal, and no temporary file left
}

}  // namespace
}  // namespace rezaza::cli
