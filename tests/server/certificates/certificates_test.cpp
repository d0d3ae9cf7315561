#include "server/certificates/certificates.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/files.h"
#include "logging/logger.h"
#include "server/config/config.h"
#include "server/file_helpers.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

using testing_helpers::ModeOf;
using testing_helpers::Slurp;

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::unique_ptr<X509, X509Deleter> ReadCert(const std::string& path) {
  std::string pem = Slurp(path);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return std::unique_ptr<X509, X509Deleter>(cert);
}

std::string NameEntry(X509_NAME* name, int nid) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(name, nid, buf, sizeof buf);
  return buf;
}

// "DNS:localhost", "IP:127.0.0.1", "IP:::1"
std::vector<std::string> SubjectAltNames(X509* cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type == GEN_DNS) {
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName))));
    } else if (gn->type == GEN_IPADD) {
      char text[INET6_ADDRSTRLEN] = {};
      const int family = gn->d.iPAddress->length == 4 ? AF_INET : AF_INET6;
      inet_ntop(family, gn->d.iPAddress->data, text, sizeof text);
      out.push_back(std::string("IP:") + text);
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// Writes a fake `mkcert` into a bin folder. FAKE_MKCERT_CAROOT is what -CAROOT prints;
// a generation copies FAKE_MKCERT_CERT / FAKE_MKCERT_KEY to the requested files and
// records its arguments in FAKE_MKCERT_LOG.
void WriteFakeMkcert(const testing::TempDir& bin) {
  auto path = bin.Write("mkcert", R"(#!/bin/sh
if [ "$1" = "-CAROOT" ]; then printf '%s\n' "$FAKE_MKCERT_CAROOT"; exit 0; fi
echo "$@" >> "$FAKE_MKCERT_LOG"
if [ -n "$FAKE_MKCERT_FAIL" ]; then echo "boom on stderr" >&2; exit 1; fi
cp "$FAKE_MKCERT_CERT" "$2" && cp "$FAKE_MKCERT_KEY" "$4"
)");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// A folder holding only `cp` (all the fake mkcert runs besides shell built-ins), so that an
// mkcert installed on the machine is never found.
std::string ToolsWithoutMkcert(const testing::TempDir& dir) {
  std::filesystem::create_symlink("/usr/bin/cp", dir.path() / "cp");
  return dir.str();
}

class CertificatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::ResetForTesting();
    ASSERT_TRUE(logging::Initialize((home_.path() / "logs").string(), false).ok());
  }
  void TearDown() override { logging::ResetForTesting(); }

  std::string LogText() const { return Slurp((home_.path() / "logs" / "rezaza.log").string()); }
  std::string ClaudeDir() const { return (home_.path() / ".claude").string(); }

  // A real certificate pair the fake mkcert hands out.
  void PrepareMkcertSource() {
    RZ_ASSERT_OK(internal::generateSelfSignedCert(src_.str() + "/c.pem", src_.str() + "/k.pem"));
  }

  testing::TempHome home_;
  testing::TempDir bin_;
  testing::TempDir src_;
  testing::TempDir tools_;
  testing::ScopedEnv path_{"PATH", bin_.str() + ":" + ToolsWithoutMkcert(tools_)};
  testing::ScopedEnv caroot_{"FAKE_MKCERT_CAROOT", "/tmp/ca"};
  testing::ScopedEnv cert_src_{"FAKE_MKCERT_CERT", src_.str() + "/c.pem"};
  testing::ScopedEnv key_src_{"FAKE_MKCERT_KEY", src_.str() + "/k.pem"};
  testing::ScopedEnv log_{"FAKE_MKCERT_LOG", src_.str() + "/calls.log"};
  CertificateManager manager_{(home_.path() / ".claude").string()};
};

TEST_F(CertificatesTest, SelfSignedCertificateIsMadeThenReused) {
  ::testing::internal::CaptureStdout();
  RZ_ASSERT_OK_AND_ASSIGN(TLSConfig tls, manager_.EnsureCertificates());
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("Self-signed certificate generated successfully"));
  EXPECT_EQ(tls.CertPath, ClaudeDir() + "/rezaza/certs/server.crt");
  EXPECT_EQ(tls.KeyPath, ClaudeDir() + "/rezaza/certs/server.key");
  EXPECT_TRUE(tls.Enabled);
  EXPECT_EQ(tls.CertType, "self-signed");
  EXPECT_FALSE(tls.IsTrusted);
  EXPECT_EQ(ModeOf(manager_.CertsDir()), 0700u);
  EXPECT_EQ(ModeOf(tls.CertPath), 0600u);
  EXPECT_EQ(ModeOf(tls.KeyPath), 0600u);
  EXPECT_THAT(LogText(), HasSubstr("[INFO] mkcert not installed, using self-signed certificates"));

  auto cert = ReadCert(tls.CertPath);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(NameEntry(X509_get_subject_name(cert.get()), NID_commonName), "localhost");
  EXPECT_EQ(NameEntry(X509_get_subject_name(cert.get()), NID_organizationName), "Rezaza");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
  EXPECT_THAT(SubjectAltNames(cert.get()), UnorderedElementsAre("DNS:localhost", "IP:127.0.0.1", "IP:::1"));
  EXPECT_EQ(X509_check_ca(cert.get()), 0);
  EXPECT_NE(X509_get_key_usage(cert.get()) & KU_DIGITAL_SIGNATURE, 0u);
  EXPECT_NE(X509_get_key_usage(cert.get()) & KU_KEY_ENCIPHERMENT, 0u);
  EXPECT_NE(X509_get_extended_key_usage(cert.get()) & XKU_SSL_SERVER, 0u);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
  int days = 0;
  int secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())), 1);
  EXPECT_EQ(days, 365);
  EXPECT_EQ(X509_verify(cert.get(), pub), 1);  // signs itself

  std::string key_pem = Slurp(tls.KeyPath);
  EXPECT_TRUE(key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << key_pem.substr(0, 40);
  BIO* bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);

  // The second start reuses the pair without writing.
  const std::string before = Slurp(tls.CertPath);
  ::testing::internal::CaptureStdout();
  RZ_ASSERT_OK_AND_ASSIGN(TLSConfig again, manager_.EnsureCertificates());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(again.CertPath, tls.CertPath);
  EXPECT_EQ(Slurp(tls.CertPath), before);
  EXPECT_THAT(LogText(), HasSubstr("[INFO] Using existing self-signed certificate (expires in 364 days)"));
}

TEST_F(CertificatesTest, ExpiryWarningBelowThirtyDays) {
  struct Case {
    std::chrono::seconds validity;
    bool quiet;
    bool warned;
  };
  for (const Case& c : {Case{std::chrono::hours(29 * 24 + 1), false, true},
                        Case{std::chrono::hours(29 * 24 + 1), true, false},
                        Case{std::chrono::hours(30 * 24 + 1), false, false}}) {
    std::filesystem::create_directories(manager_.CertsDir());
    RZ_ASSERT_OK(internal::generateSelfSignedCert(manager_.CertFile(), manager_.KeyFile(), c.validity));
    const std::string before = Slurp(manager_.CertFile());
    CertificateManager m(ClaudeDir());
    m.SetQuiet(c.quiet);
    ::testing::internal::CaptureStdout();
    RZ_ASSERT_OK_AND_ASSIGN(TLSConfig tls, m.EnsureCertificates());
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Self-signed certificate expires in 29 days. Consider regenerating.") != std::string::npos,
              c.warned)
        << out;
    EXPECT_EQ(Slurp(tls.CertPath), before);  // used, not replaced
  }
}

TEST_F(CertificatesTest, UnusableCertificateIsReplaced) {
  for (std::string_view content : {"garbage", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"}) {
    std::filesystem::create_directories(manager_.CertsDir());
    std::ofstream(manager_.CertFile()) << content;
    std::ofstream(manager_.KeyFile()) << "key";
    ::testing::internal::CaptureStdout();
    RZ_ASSERT_OK_AND_ASSIGN(TLSConfig tls, manager_.EnsureCertificates());
    ::testing::internal::GetCapturedStdout();
    EXPECT_NE(ReadCert(tls.CertPath), nullptr);
    EXPECT_TRUE(internal::validateCertificateFile(tls.CertPath).valid);
  }
  EXPECT_THAT(LogText(), HasSubstr("[INFO] Existing self-signed certificate is invalid or expired"));
  // An expired certificate is not valid.
  RZ_ASSERT_OK(internal::generateSelfSignedCert(manager_.CertFile(), manager_.KeyFile(), std::chrono::seconds(-1)));
  EXPECT_FALSE(internal::validateCertificateFile(manager_.CertFile()).valid);
  EXPECT_EQ(internal::validateCertificateFile("/nonexistent").days_until_expiry, 0);
}

TEST_F(CertificatesTest, NewMkcertPairWinsOverValidSelfSigned) {
  PrepareMkcertSource();
  std::filesystem::create_directories(manager_.CertsDir());
  RZ_ASSERT_OK(internal::generateSelfSignedCert(manager_.CertFile(), manager_.KeyFile()));
  WriteFakeMkcert(bin_);

  ::testing::internal::CaptureStdout();
  RZ_ASSERT_OK_AND_ASSIGN(TLSConfig tls, manager_.EnsureCertificates());
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("Trusted mkcert certificates generated successfully"));
  EXPECT_EQ(tls.CertType, "mkcert");
  EXPECT_TRUE(tls.IsTrusted);
  EXPECT_EQ(tls.CertPath, manager_.MkcertCert());
  EXPECT_EQ(tls.KeyPath, manager_.MkcertKey());
  EXPECT_EQ(ModeOf(tls.CertPath), 0600u);
  EXPECT_EQ(ModeOf(tls.KeyPath), 0600u);
  EXPECT_EQ(Slurp(src_.str() + "/calls.log"), "-cert-file " + manager_.MkcertCert() + " -key-file " +
                                                  manager_.MkcertKey() + " localhost 127.0.0.1 ::1\n");
  EXPECT_THAT(LogText(), HasSubstr("[INFO] mkcert detected - generating trusted certificates"));

  // The next start uses the existing pair without running mkcert again.
  ::testing::internal::CaptureStdout();
  RZ_ASSERT_OK_AND_ASSIGN(TLSConfig again, manager_.EnsureCertificates());
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("Using existing mkcert certificates (trusted)"));
  EXPECT_EQ(again.CertType, "mkcert");
  const std::string calls = Slurp(src_.str() + "/calls.log");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 1);
  EXPECT_THAT(LogText(), HasSubstr("[INFO] Using existing mkcert certificates (expires in 364 days)"));

  nlohmann::json info = manager_.GetCertificateInfo();
  EXPECT_EQ(info["type"], "mkcert");
  EXPECT_EQ(info["valid"], true);
  EXPECT_EQ(info["trusted"], true);
  EXPECT_EQ(info["mkcert_installed"], true);
}

TEST_F(CertificatesTest, MkcertFailuresFallBackToSelfSigned) {
  PrepareMkcertSource();
  WriteFakeMkcert(bin_);
  {
    testing::ScopedEnv no_ca("FAKE_MKCERT_CAROOT", "   ");
    ::testing::internal::CaptureStdout();
    RZ_ASSERT_OK_AND_ASSIGN(TLSConfig tls, manager_.EnsureCertificates());
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(tls.CertType, "self-signed");
    EXPECT_THAT(LogText(), HasSubstr("[WARNING] Failed to generate mkcert certificate: mkcert CA root not found - run "
                                     "'mkcert -install' first"));
    EXPECT_THAT(LogText(), HasSubstr("[INFO] Falling back to self-signed certificate"));
  }
  {
    testing::ScopedEnv fail("FAKE_MKCERT_FAIL", "1");
    ::testing::internal::CaptureStdout();
    RZ_ASSERT_OK_AND_ASSIGN(TLSConfig tls, manager_.EnsureCertificates());
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(tls.CertType, "self-signed");
    EXPECT_THAT(LogText(), HasSubstr("[WARNING] Failed to generate mkcert certificate: mkcert generation failed: exit "
                                     "status 1 - output: boom on stderr"));
  }
  // A certificate without its key is no mkcert pair.
  std::ofstream(manager_.MkcertCert()) << Slurp(src_.str() + "/c.pem");
  ::testing::internal::CaptureStdout();
  RZ_ASSERT_OK_AND_ASSIGN(TLSConfig tls, manager_.EnsureCertificates());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(tls.CertType, "mkcert");  // made anew by mkcert
  EXPECT_TRUE(std::filesystem::exists(manager_.MkcertKey()));
}

TEST_F(CertificatesTest, InfoAndRegenerate) {
  nlohmann::json info = manager_.GetCertificateInfo();
  EXPECT_EQ(info, nlohmann::json({{"type", "none"}, {"valid", false}, {"mkcert_installed", false}}));

  // The folder is made when missing.
  ::testing::internal::CaptureStdout();
  manager_.SetQuiet(true);
  RZ_ASSERT_OK(manager_.RegenerateCertificates(true));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::filesystem::status(manager_.CertsDir()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_THAT(out, HasSubstr("Removed existing certificates"));
  EXPECT_THAT(out, HasSubstr("Self-signed certificates generated successfully"));  // printed even when quiet
  info = manager_.GetCertificateInfo();
  EXPECT_EQ(info["type"], "self-signed");
  EXPECT_EQ(info["valid"], true);
  EXPECT_EQ(info["days_until_expiry"], 364);
  EXPECT_EQ(info["trusted"], false);
}

TEST_F(CertificatesTest, SetupTlsHonoursConfigAndDisableVariable) {
  Config config;
  config.TLS.Enabled = true;
  struct Case {
    std::optional<std::string> disable;
    bool tls;
  };
  for (const Case& c : {Case{"true", false}, Case{"TRUE", true}, Case{"1", true}, Case{std::nullopt, true}}) {
    std::filesystem::remove_all(home_.path() / ".claude");
    testing::ScopedEnv env("REZAZA_DISABLE_TLS", c.disable);
    RZ_ASSERT_OK_AND_ASSIGN(auto tls, SetupTLS(config, ClaudeDir(), true));
    EXPECT_EQ(tls.has_value(), c.tls) << c.disable.value_or("(unset)");
    EXPECT_EQ(std::filesystem::exists(manager_.CertsDir()), c.tls);
  }
  config.TLS.Enabled = false;
  RZ_ASSERT_OK_AND_ASSIGN(auto none, SetupTLS(config, ClaudeDir(), true));
  EXPECT_FALSE(none.has_value());

  config.TLS.Enabled = true;
  std::filesystem::remove_all(home_.path() / ".claude");
  std::ofstream(home_.path() / ".claude") << "blocks the folder";
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error err, SetupTLS(config, ClaudeDir(), true));
  EXPECT_THAT(err.message(), HasSubstr("failed to initialize TLS: failed to create certs directory: mkdir "));
}

}  // namespace
}  // namespace rezaza::server
