#include "connectors/crypto.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "base/crypto.h"
#include "secretstore/secret_store.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::connectors {
namespace {

const std::string kKey(32, 'K');
const std::string kOtherKey(32, 'O');

TEST(EncryptTest, FreshNonceEachTimeAndBothOpen) {
  RZ_ASSERT_OK_AND_ASSIGN(auto first, Encrypt("sk-secret", kKey));
  RZ_ASSERT_OK_AND_ASSIGN(auto second, Encrypt("sk-secret", kKey));
  EXPECT_NE(first, second);
  for (const auto& sealed : {first, second}) {
    ASSERT_TRUE(sealed.starts_with("enc:")) << sealed;
    RZ_ASSERT_OK_AND_ASSIGN(auto body, base::Base64Decode(sealed.substr(4)));
    EXPECT_EQ(body.size(), 12u + 9u + 16u);  // nonce, ciphertext as long as the text, tag
    RZ_ASSERT_OK_AND_ASSIGN(auto opened, Decrypt(sealed, kKey));
    EXPECT_EQ(opened, "sk-secret");
    // The prefix is optional on input.
    RZ_ASSERT_OK_AND_ASSIGN(auto bare, Decrypt(sealed.substr(4), kKey));
    EXPECT_EQ(bare, "sk-secret");
  }
}

// A bare sealed body is random Base64, so now and then it begins with "enc" in some case;
// it is still ours and opens. The nonce is chosen so that its Base64 begins "Enc".
TEST(EncryptTest, ABareBodyBeginningLikeThePrefixOpens) {
  for (std::string_view lead : {"EncA", "encA", "ENCA"}) {
    SCOPED_TRACE(lead);
    RZ_ASSERT_OK_AND_ASSIGN(auto nonce, base::Base64Decode(std::string(lead) + "AAAAAAAAAAAA"));
    ASSERT_EQ(nonce.size(), base::kGcmNonceSize);
    RZ_ASSERT_OK_AND_ASSIGN(auto sealed, base::AesGcmSeal(kKey, nonce, "sk-secret"));
    const std::string bare = base::Base64Encode(nonce + sealed);
    ASSERT_TRUE(LooksSealed(bare)) << bare;
    RZ_ASSERT_OK_AND_ASSIGN(auto opened, Decrypt(bare, kKey));
    EXPECT_EQ(opened, "sk-secret");
    // The same looks without our key behind them are still refused.
    EXPECT_FALSE(Decrypt(bare, std::string(32, 'x')).ok());
  }
}

TEST(EncryptTest, EmptyTextStaysEmpty) {
  RZ_ASSERT_OK_AND_ASSIGN(auto sealed, Encrypt("", kKey));
  EXPECT_EQ(sealed, "");
  RZ_ASSERT_OK_AND_ASSIGN(auto opened, Decrypt("", kKey));
  EXPECT_EQ(opened, "");
}

TEST(EncryptTest, KeyLengthPicksTheCipherOrFails) {
  const std::string aes128(16, 'k');
  RZ_ASSERT_OK_AND_ASSIGN(auto sealed, Encrypt("text", aes128));
  RZ_ASSERT_OK_AND_ASSIGN(auto opened, Decrypt(sealed, aes128));
  EXPECT_EQ(opened, "text");

  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, Encrypt("text", "short"));
  EXPECT_EQ(err.message(), "failed to create cipher: crypto/aes: invalid key size 5");
  RZ_ASSERT_ERROR_AND_ASSIGN(auto open_err, Decrypt(sealed, "short"));
  EXPECT_EQ(open_err.message(), "failed to create cipher: crypto/aes: invalid key size 5");
}

TEST(DecryptTest, PlainLegacyValuesPassThrough) {
  RZ_ASSERT_OK_AND_ASSIGN(auto sealed_elsewhere, Encrypt("other", kOtherKey));
  for (const std::string& text :
       {std::string("sk-ant-api03-legacy_key"),
        // Valid Base64, long enough, but not sealed by us.
        base::Base64Encode("a plain key that is long"), sealed_elsewhere.substr(4)}) {
    RZ_ASSERT_OK_AND_ASSIGN(auto out, Decrypt(text, kKey));
    EXPECT_EQ(out, text);
  }
}

TEST(DecryptTest, SealedValuesThatDoNotOpenAreErrors) {
  RZ_ASSERT_OK_AND_ASSIGN(auto sealed_elsewhere, Encrypt("other", kOtherKey));
  RZ_ASSERT_OK_AND_ASSIGN(auto sealed, Encrypt("mine", kKey));
  std::string damaged = sealed;
  damaged[10] = damaged[10] == 'A' ? 'B' : 'A';
  for (const std::string& text :
       {std::string("enc:"), sealed_elsewhere, damaged, std::string("enc:!!not base64")}) {
    RZ_ASSERT_ERROR_AND_ASSIGN(auto err, Decrypt(text, kKey));
    EXPECT_TRUE(base::HasKind(err, kUndecryptableKind)) << text << ": " << err.message();
    EXPECT_TRUE(err.message().starts_with("failed to decrypt: ")) << err.message();
    if (text.size() > 4) {
      EXPECT_EQ(err.message().find(text.substr(4)), std::string::npos)
          << "the value leaks into " << err.message();
    }
  }
}

// A sealed value whose prefix was damaged must fail like any sealed value that does not
// open, never come back as if it were the plain credential.
TEST(DecryptTest, DamagedPrefixIsAnErrorNotACredential) {
  RZ_ASSERT_OK_AND_ASSIGN(auto sealed, Encrypt("sk-secret", kKey));
  const std::string body = sealed.substr(4);
  for (const std::string& text : {"ENC:" + body, "enc" + body, " enc:" + body, "enx:" + body,
                                  "nc:" + body, "Enc;" + body}) {
    EXPECT_TRUE(LooksSealed(text)) << text;
    RZ_ASSERT_ERROR_AND_ASSIGN(auto err, Decrypt(text, kKey));
    EXPECT_TRUE(base::HasKind(err, kUndecryptableKind)) << text << ": " << err.message();
    EXPECT_EQ(err.message().find(body), std::string::npos) << "the value leaks into " << err.message();
  }
  for (const std::string& text : {std::string("sk-ant-api03-legacy_key"), std::string("key:short"), body})
    EXPECT_FALSE(LooksSealed(text)) << text;
}

TEST(DecryptTest, ShortDataFailsWithOrWithoutPrefix) {
  const std::string short_body = base::Base64Encode("elevenbytes");
  for (const std::string& text : {"enc:" + short_body, short_body}) {
    RZ_ASSERT_ERROR_AND_ASSIGN(auto err, Decrypt(text, kKey));
    EXPECT_EQ(err.message(), "ciphertext too short") << text;
  }
}

class ConnectorKeyTest : public ::testing::Test {
 protected:
  testing::TempHome home_;
  testing::ScopedEnv no_env_{std::string(secretstore::kModeEnvVar), std::nullopt};
  std::string claude_dir_ = (home_.path() / ".claude").string();
  std::string key_file_ = claude_dir_ + "/connector_encryption.key";
};

TEST_F(ConnectorKeyTest, GeneratesOnceIntoTheKeyFile) {
  RZ_ASSERT_OK_AND_ASSIGN(auto key, LoadOrGenerateConnectorKey(claude_dir_));
  EXPECT_EQ(key.size(), 32u);
  RZ_ASSERT_OK_AND_ASSIGN(auto again, LoadOrGenerateConnectorKey(claude_dir_));
  EXPECT_EQ(again, key);
  struct stat st {};
  ASSERT_EQ(::stat(key_file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
}

TEST_F(ConnectorKeyTest, UnloadableKeyLeavesCredentialsUnavailableAndTheFileAlone) {
  std::filesystem::create_directories(claude_dir_);
  { std::ofstream(key_file_, std::ios::binary) << std::string(16, 'x'); }
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, LoadOrGenerateConnectorKey(claude_dir_));
  EXPECT_EQ(err.message(), "invalid connector encryption key length: expected 32 bytes, got 16");

  ConnectorKey key = ConnectorKey::Load(claude_dir_);
  ASSERT_FALSE(key.available());
  EXPECT_EQ(key.error()->message(), err.message());
  RZ_ASSERT_ERROR_AND_ASSIGN(auto save_err, key.Encrypt("sk-new"));
  EXPECT_TRUE(base::HasKind(save_err, kKeyUnavailableKind));
  EXPECT_EQ(save_err.message(),
            "connector credentials are unavailable in this run: the connector key could not be loaded: "
            "invalid connector encryption key length: expected 32 bytes, got 16");
  RZ_ASSERT_ERROR_AND_ASSIGN(auto read_err, key.Decrypt("enc:AAAA"));
  EXPECT_TRUE(base::HasKind(read_err, kKeyUnavailableKind));

  std::ifstream in(key_file_, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(16, 'x'));
}

TEST_F(ConnectorKeyTest, LoadedKeySealsAndOpens) {
  ConnectorKey key = ConnectorKey::Load(claude_dir_);
  ASSERT_TRUE(key.available()) << key.error()->message();
  RZ_ASSERT_OK_AND_ASSIGN(auto sealed, key.Encrypt("sk-1"));
  RZ_ASSERT_OK_AND_ASSIGN(auto opened, Decrypt(sealed, key.bytes()));
  EXPECT_EQ(opened, "sk-1");
  RZ_ASSERT_OK_AND_ASSIGN(auto via_key, key.Decrypt(sealed));
  EXPECT_EQ(via_key, "sk-1");
}

}  // namespace
}  // namespace rezaza::connectors
