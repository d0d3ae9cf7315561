// The second factor's building blocks: one-time passwords, the QR image, sealing, backup
// codes and the MFA key of the secret store.
#include "server/auth/mfa_manager.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/files.h"
#include "base/run_capture.h"
#include "secretstore/secret_store.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::server {
namespace {

// RFC 6238, appendix B, HMAC-SHA-1 with the 20-byte seed "12345678901234567890": the
// six-digit code is the last six digits of the eight-digit value given there.
TEST(TOTPTest, MatchesTheRFC6238Vectors) {
  const std::string secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";  // base32 of the seed
  struct Case {
    std::int64_t unix;
    std::string_view code;
  };
  for (auto [unix, code] : {Case{59, "287082"}, Case{1111111109, "081804"}, Case{1111111111, "050471"},
                            Case{1234567890, "005924"}, Case{2000000000, "279037"}, Case{20000000000, "353130"}}) {
    RZ_ASSERT_OK_AND_ASSIGN(std::string got, TOTPCodeAt(secret, base::Unix(unix)));
    EXPECT_EQ(got, code) << unix;
  }
}

TEST(TOTPTest, AcceptsOneStepEitherWayAndNothingFurther) {
  RZ_ASSERT_OK_AND_ASSIGN(TOTPKey key, GenerateTOTPSecret("ann", kTOTPIssuer));
  const base::Time now = base::Unix(1'700'000'015);  // mid-step
  struct Case {
    int steps;
    bool accepted;
  };
  for (auto [steps, accepted] : {Case{0, true}, Case{1, true}, Case{-1, true}, Case{2, false}, Case{-2, false}}) {
    RZ_ASSERT_OK_AND_ASSIGN(std::string code, TOTPCodeAt(key.secret, now.Add(kTOTPStep * steps)));
    RZ_ASSERT_OK_AND_ASSIGN(bool valid, VerifyTOTPCode(key.secret, code, now));
    // A code of another step may by chance equal one of the three accepted ones.
    if (!accepted) {
      bool collides = false;
      for (int s : {-1, 0, 1}) collides |= *TOTPCodeAt(key.secret, now.Add(kTOTPStep * s)) == code;
      if (collides) continue;
    }
    EXPECT_EQ(valid, accepted) << steps;
  }
  RZ_ASSERT_OK_AND_ASSIGN(std::string code, TOTPCodeAt(key.secret, now));
  EXPECT_TRUE(*VerifyTOTPCode(key.secret, " " + code + "\n", now)) << "surrounding white space is ignored";
  EXPECT_FALSE(VerifyTOTPCode("not base32!", code, now).ok());
}

TEST(TOTPTest, KeyIsA52CharacterSecretInTheStandardURI) {
  RZ_ASSERT_OK_AND_ASSIGN(TOTPKey key, GenerateTOTPSecret("ann-1", kTOTPIssuer));
  EXPECT_EQ(key.secret.size(), 52u);
  EXPECT_EQ(key.secret.find('='), std::string::npos);
  EXPECT_EQ(key.url, "otpauth://totp/Rezaza:ann-1?algorithm=SHA1&digits=6&issuer=Rezaza&period=30&secret=" + key.secret);
  RZ_ASSERT_OK_AND_ASSIGN(TOTPKey other, GenerateTOTPSecret("ann-1", kTOTPIssuer));
  EXPECT_NE(other.secret, key.secret);
}

// The image is read back by an independent QR decoder.
TEST(QRCodeTest, DataURLDecodesBackToTheKeyURI) {
  RZ_ASSERT_OK_AND_ASSIGN(TOTPKey key, GenerateTOTPSecret("someone_with_a_long_name", kTOTPIssuer));
  RZ_ASSERT_OK_AND_ASSIGN(std::string url, GenerateQRCode(key));
  constexpr std::string_view kPrefix = "data:image/png;base64,";
  ASSERT_TRUE(url.starts_with(kPrefix));
  RZ_ASSERT_OK_AND_ASSIGN(std::string png, base::Base64Decode(std::string_view(url).substr(kPrefix.size())));
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
  };
  EXPECT_EQ(be32(16), 200u) << "width";
  EXPECT_EQ(be32(20), 200u) << "height";

  rezaza::testing::TempDir dir;
  const std::string file = (dir.path() / "qr.png").string();
  RZ_ASSERT_OK(base::WriteFileAtomic(file, png, 0600));
  RZ_ASSERT_OK_AND_ASSIGN(base::Captured out,
                          base::RunCapture(base::Background(), {.path = "zbarimg", .args = {"--raw", "-q", file},
                                                                .stdout_mode = base::Stdio::kPipe}));
  ASSERT_TRUE(out.status.success()) << out.status.ToString();
  EXPECT_EQ(out.stdout_text, key.url + "\n");
}

TEST(SealingTest, OpensWithItsKeyOnlyAndUsesAFreshNonceEachTime) {
  MFAManager manager(std::string(32, 'k'));
  RZ_ASSERT_OK_AND_ASSIGN(SealedSecret a, manager.EncryptSecret("JBSWY3DPEHPK3PXP"));
  RZ_ASSERT_OK_AND_ASSIGN(SealedSecret b, manager.EncryptSecret("JBSWY3DPEHPK3PXP"));
  EXPECT_NE(a.iv, b.iv);
  EXPECT_NE(a.ciphertext, b.ciphertext);
  EXPECT_EQ(base::Base64Decode(a.iv)->size(), 12u);
  EXPECT_EQ(*manager.DecryptSecret(a.ciphertext, a.iv), "JBSWY3DPEHPK3PXP");

  MFAManager other(std::string(32, 'o'));
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error wrong_key, other.DecryptSecret(a.ciphertext, a.iv));
  EXPECT_EQ(wrong_key.message(), "failed to decrypt: cipher: message authentication failed");
  EXPECT_EQ(manager.DecryptSecret(a.ciphertext, b.iv).error().message(),
            "failed to decrypt: cipher: message authentication failed");
  EXPECT_TRUE(manager.DecryptSecret("%%%", a.iv).error().message().starts_with("failed to decode ciphertext: "));
  EXPECT_TRUE(manager.DecryptSecret(a.ciphertext, "%%%").error().message().starts_with("failed to decode IV: "));
  EXPECT_EQ(NewMFAManager(std::string(31, 'k')).error().message(), "encryption key must be 32 bytes for AES-256");
}

TEST(BackupCodesTest, TenCodesOfTheAlphabetEachUsableOnce) {
  RZ_ASSERT_OK_AND_ASSIGN(std::vector<std::string> codes, GenerateBackupCodes(kBackupCodeCount));
  ASSERT_EQ(codes.size(), 10u);
  EXPECT_EQ(std::set<std::string>(codes.begin(), codes.end()).size(), 10u);
  for (const std::string& code : codes) {
    EXPECT_EQ(code.size(), 8u);
    EXPECT_EQ(code.find_first_not_of(kBackupCodeAlphabet), std::string::npos) << code;
  }

  MFAManager manager(std::string(32, 'k'));
  manager.SetBcryptCostForTesting(4);
  RZ_ASSERT_OK_AND_ASSIGN(BackupCodeCollection collection, manager.NewBackupCodeCollection(codes));
  RZ_ASSERT_OK_AND_ASSIGN(std::string stored, SerializeBackupCodes(collection));
  EXPECT_EQ(stored.find(codes[0]), std::string::npos) << "codes are stored hashed";

  RZ_ASSERT_OK_AND_ASSIGN(BackupCodeCollection loaded, DeserializeBackupCodes(stored));
  const base::Time at = base::Unix(1'700'000'000);
  RZ_ASSERT_OK_AND_ASSIGN(BackupCodeUse first, VerifyAndUseBackupCode(loaded, codes[3], at));
  EXPECT_TRUE(first.used);
  EXPECT_EQ(loaded.Remaining(), 9);
  nlohmann::json after = nlohmann::json::parse(first.codes_json);
  EXPECT_EQ(after["codes"][3]["used"], true);
  EXPECT_TRUE(after["codes"][3].contains("used_at"));
  EXPECT_FALSE(after["codes"][2].contains("used_at"));

  RZ_ASSERT_OK_AND_ASSIGN(BackupCodeCollection reloaded, DeserializeBackupCodes(first.codes_json));
  RZ_ASSERT_OK_AND_ASSIGN(BackupCodeUse again, VerifyAndUseBackupCode(reloaded, codes[3], at));
  EXPECT_FALSE(again.used);
  EXPECT_EQ(again.codes_json, first.codes_json);
  EXPECT_FALSE(VerifyAndUseBackupCode(reloaded, "ZZZZZZZZ", at)->used);
  EXPECT_TRUE(DeserializeBackupCodes("[1]").error().message().starts_with("failed to unmarshal backup codes: "));
}

TEST(BackupCodesTest, FormatIgnoresCaseButNotLengthOrSymbols) {
  struct Case {
    std::string_view code;
    bool valid;
  };
  for (auto [code, valid] : {Case{"ABCD1234", true}, Case{"abcd1234", true}, Case{"ABCD123", false},
                             Case{"ABCD12345", false}, Case{"ABCD-123", false}, Case{"ABCD 123", false},
                             Case{"ÄBCD123", false}}) {
    EXPECT_EQ(ValidateBackupCodeFormat(code), valid) << code;
  }
}

class MFAKeyTest : public ::testing::Test {
 protected:
  void SetUp() override { secretstore::SetPlatformKeychainForTesting(nullptr); }
  void TearDown() override { secretstore::SetPlatformKeychainForTesting(nullptr); }
  std::string ConfigDir() const { return (home_.path() / ".claude" / "rezaza").string(); }
  rezaza::testing::TempHome home_;
  rezaza::testing::ScopedEnv mode_{"REZAZA_SECRET_STORE", "file"};
};

TEST_F(MFAKeyTest, MadeOnceAndKeptInTheConfigurationDirectory) {
  RZ_ASSERT_OK_AND_ASSIGN(std::string key, LoadOrGenerateEncryptionKey(ConfigDir()));
  EXPECT_EQ(key.size(), 32u);
  RZ_ASSERT_OK_AND_ASSIGN(std::string file, base::ReadFile(base::JoinPath(ConfigDir(), "mfa_encryption.key")));
  EXPECT_EQ(file, key);
  EXPECT_EQ(*LoadOrGenerateEncryptionKey(ConfigDir()), key);
  RZ_EXPECT_OK(InitializeMFAManager(ConfigDir()));
}

TEST_F(MFAKeyTest, AStoredKeyOfAnotherLengthStopsSetUp) {
  RZ_ASSERT_OK(base::MkdirAll(ConfigDir(), 0700));
  RZ_ASSERT_OK(base::WriteFileAtomic(base::JoinPath(ConfigDir(), "mfa_encryption.key"), std::string(31, 'x'), 0600));
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error err, InitializeMFAManager(ConfigDir()));
  EXPECT_EQ(err.message(),
            "failed to load or generate MFA encryption key: invalid encryption key length: expected 32 bytes, got 31");
}

}  // namespace
}  // namespace rezaza::server
