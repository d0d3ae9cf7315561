#include "remoteaccess/store.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/time_text.h"
#include "connectors/crypto.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::remoteaccess {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kStoreTestLabel = "rezaza remote access v1";
const std::string kStoreTestKey(32, 'k');

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Opens the file as a reader of the format would, with OpenSSL alone.
std::string OpenWithOpenSSL(const std::string& file_text, const std::string& key) {
  auto outer = base::json::Parse(file_text);
  EXPECT_TRUE(outer.ok());
  if (!outer.ok()) return {};
  EXPECT_EQ((*outer)["version"], 1);
  const std::string b64 = (*outer)["ciphertext"].get<std::string>();
  std::string raw(b64.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  EXPECT_GT(n, 0);
  const std::size_t pad = b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0;
  raw.resize(static_cast<std::size_t>(n) - pad);
  EXPECT_GT(raw.size(), 28u);
  const std::string nonce = raw.substr(0, 12);
  const std::string tag = raw.substr(raw.size() - 16);
  const std::string body = raw.substr(12, raw.size() - 28);

  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(body.size(), '\0');
  int len = 0;
  int total = 0;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kStoreTestLabel.data()),
                              static_cast<int>(kStoreTestLabel.size())) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                              reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size())) == 1;
  total = len;
  std::string tag_copy = tag;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag_copy.data()) == 1 &&
       EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + total, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_TRUE(ok) << "the file does not open with the key and the label";
  out.resize(static_cast<std::size_t>(total));
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = SettingsPath(home_.path().string() + "/.claude");
    RZ_ASSERT_OK_AND_ASSIGN(store_, NewStore(path_, kStoreTestKey));
  }
  Settings Sample() const {
    Settings s;
    s.AuthToken = "tok_1234567890";
    s.Domain = "me.example.com";
    s.Autostart = true;
    s.Protection = {.Mode = "basic", .BasicUser = "me", .BasicPassword = "pass-word"};
    return s;
  }
  fs::path dir() const { return fs::path(path_).parent_path(); }

  testing::TempHome home_;
  std::string path_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, SavedFileIsSealedUnderTheKeyAndLabel) {
  RZ_ASSERT_OK(store_->Save(Sample()));
  EXPECT_EQ(path_, home_.path().string() + "/.claude/rezaza/remote_access.json");
  EXPECT_EQ(ModeOf(path_), 0600u);
  EXPECT_EQ(ModeOf(dir()), 0700u);

  const std::string text = ReadAll(path_);
  EXPECT_THAT(text, StartsWith(R"({"version":1,"ciphertext":")"));
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("tok_")));

  const std::string plain = OpenWithOpenSSL(text, kStoreTestKey);
  RZ_ASSERT_OK_AND_ASSIGN(auto doc, base::json::Parse(plain));
  EXPECT_EQ(doc["authtoken"], "tok_1234567890");
  EXPECT_EQ(doc["protection"]["basic_password"], "pass-word");
  const std::string updated = doc["updated_at"].get<std::string>();
  EXPECT_TRUE(updated.ends_with("Z")) << updated;
  EXPECT_NE(updated.find('.'), std::string::npos) << updated;

  RZ_ASSERT_OK_AND_ASSIGN(Settings back, store_->Load());
  EXPECT_EQ(back.AuthToken, "tok_1234567890");
  EXPECT_EQ(back.Domain, "me.example.com");
  EXPECT_TRUE(back.Autostart);
  EXPECT_EQ(back.Protection.BasicPassword, "pass-word");
  EXPECT_EQ(base::FormatRFC3339Nano(back.UpdatedAt), updated);
}

TEST_F(StoreTest, EachSaveUsesAFreshNonceAndLeavesOneFile) {
  RZ_ASSERT_OK(store_->Save(Sample()));
  const std::string first = ReadAll(path_);
  RZ_ASSERT_OK(store_->Save(Sample()));
  EXPECT_NE(ReadAll(path_), first);
  EXPECT_EQ(Names(dir()), std::vector<std::string>{"remote_access.json"});
}

TEST_F(StoreTest, MissingFileLoadsEmptyWithModeNone) {
  RZ_ASSERT_OK_AND_ASSIGN(Settings s, store_->Load());
  EXPECT_EQ(s.AuthToken, "");
  EXPECT_EQ(s.Protection.Mode, "none");
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(StoreTest, UnreadableFilesGiveTheirErrors) {
  const std::string corrupt = "remote access settings file is corrupt";
  const std::string undecryptable =
      "remote access settings could not be decrypted (was the encryption key replaced?)";
  RZ_ASSERT_OK(store_->Save(Sample()));
  const std::string good = ReadAll(path_);
  RZ_ASSERT_OK_AND_ASSIGN(auto outer, base::json::Parse(good));
  const std::string b64 = outer["ciphertext"].get<std::string>();

  struct Case {
    std::string name, content, want;
  };
  const std::vector<Case> cases = {
      {"version 2", R"({"version":2,"ciphertext":")" + b64 + "\"}", corrupt},
      {"no version", R"({"ciphertext":")" + b64 + "\"}", corrupt},
      {"broken outer JSON", good.substr(0, good.size() - 2), corrupt},
      {"broken base64", R"({"version":1,"ciphertext":"***"})", corrupt},
      {"too short", R"({"version":1,"ciphertext":"AAAA"})", undecryptable},
      {"damaged byte", R"({"version":1,"ciphertext":")" + std::string(b64).replace(20, 1, b64[20] == 'A' ? "B" : "A") + "\"}",
       undecryptable},
      {"over 1 MiB", std::string(kMaxSettingsFileBytes + 1, ' ') + good, corrupt},
  };
  for (const auto& c : cases) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << c.content;
    auto got = store_->Load();
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }

  std::ofstream(path_, std::ios::binary | std::ios::trunc) << good;
  RZ_ASSERT_OK_AND_ASSIGN(auto other, NewStore(path_, std::string(32, 'x')));
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error err, other->Load());
  EXPECT_EQ(err.message(), undecryptable);
}

TEST_F(StoreTest, ADirectoryOrADanglingLinkIsAReadErrorNotMissing) {
  fs::create_directories(path_);
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error dir_err, store_->Load());
  EXPECT_EQ(dir_err.message(), "read " + path_ + ": is a directory");
  fs::remove(path_);

  fs::create_symlink(dir() / "gone.json", path_);
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error link_err, store_->Load());
  EXPECT_EQ(link_err.message(), "open " + path_ + ": no such file or directory");
}

TEST_F(StoreTest, SaveReplacesALinkInsteadOfWritingThroughIt) {
  fs::create_directories(dir());
  const fs::path target = home_.path() / "elsewhere.txt";
  std::ofstream(target) << "keep me";
  fs::create_symlink(target, path_);
  RZ_ASSERT_OK(store_->Save(Sample()));
  EXPECT_FALSE(fs::is_symlink(path_));
  EXPECT_EQ(ReadAll(target), "keep me");
  RZ_ASSERT_OK_AND_ASSIGN(Settings back, store_->Load());
  EXPECT_EQ(back.AuthToken, "tok_1234567890");
}

TEST_F(StoreTest, FailedRenameLeavesTheOldFileAndNoTemporary) {
  RZ_ASSERT_OK(store_->Save(Sample()));
  const std::string before = ReadAll(path_);
  store_->SetRenameForTesting([](const std::string&, const std::string&) {
    errno = EXDEV;
    return -1;
  });
  Settings changed = Sample();
  changed.AuthToken = "tok_changed_0000";
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error err, store_->Save(changed));
  EXPECT_THAT(err.message(), HasSubstr("invalid cross-device link"));
  EXPECT_EQ(ReadAll(path_), before);
  EXPECT_EQ(Names(dir()), std::vector<std::string>{"remote_access.json"});
}

TEST_F(StoreTest, UnwritableFolderFailsAndLeavesTheOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  RZ_ASSERT_OK(store_->Save(Sample()));
  const std::string before = ReadAll(path_);
  fs::permissions(dir(), fs::perms::owner_read | fs::perms::owner_exec);
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error err, store_->Save(Sample()));
  fs::permissions(dir(), fs::perms::owner_all);
  EXPECT_THAT(err.message(), HasSubstr("permission denied"));
  EXPECT_EQ(ReadAll(path_), before);
}

TEST(NewStoreTest, KeyMustBe32BytesAndIsCopied) {
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error err, NewStore("/nonexistent/x.json", std::string(31, 'k')));
  EXPECT_EQ(err.message(), "remote access store: key must be 32 bytes, got 31");

  testing::TempDir dir;
  const std::string path = (dir.path() / "remote_access.json").string();
  std::string key(32, 'a');
  RZ_ASSERT_OK_AND_ASSIGN(auto store, NewStore(path, key));
  key.assign(32, 'b');
  RZ_ASSERT_OK(store->Save({.AuthToken = "tok_1234567890"}));
  RZ_ASSERT_OK_AND_ASSIGN(auto same_key, NewStore(path, std::string(32, 'a')));
  RZ_ASSERT_OK_AND_ASSIGN(Settings back, same_key->Load());
  EXPECT_EQ(back.AuthToken, "tok_1234567890");
}

TEST(NewStoreTest, UnavailableConnectorKeyMakesNoStore) {
  const auto key = connectors::ConnectorKey::Unavailable(base::Error("refusing to generate a new key"));
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error err, NewStoreWithConnectorKey("/nonexistent/x.json", key));
  EXPECT_EQ(err.message(), "remote access settings are unavailable: refusing to generate a new key");
}

}  // namespace
}  // namespace rezaza::remoteaccess
