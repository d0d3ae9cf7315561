#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "gpu/ssh_key.h"
#include "gpu_test_util.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::gpu {
namespace {

using gpu::testing::ModeOf;
using gpu::testing::RunProgram;

std::vector<std::string> Entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(EnsureSSHKeyTest, MakesAnOpenSSHPairOnceWithItsModes) {
  rezaza::testing::TempDir dir;
  const std::string key = dir.str() + "/home/.ssh/rezaza_gpu_ed25519";
  RZ_ASSERT_OK_AND_ASSIGN(std::string line, EnsureSSHKey(key));
  EXPECT_THAT(line, ::testing::MatchesRegex("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5[A-Za-z0-9+/=]+ rezaza-gpu-sidecar"));
  EXPECT_EQ(ModeOf(dir.str() + "/home/.ssh"), 0700);
  EXPECT_EQ(ModeOf(key), 0600);
  EXPECT_EQ(ModeOf(key + ".pub"), 0644);
  RZ_ASSERT_OK_AND_ASSIGN(std::string pub_file, base::ReadFile(key + ".pub"));
  EXPECT_EQ(pub_file, line + "\n");
  RZ_ASSERT_OK_AND_ASSIGN(std::string priv, base::ReadFile(key));
  EXPECT_TRUE(priv.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n")) << priv;

  // OpenSSH reads the private key, its public half and its comment.
  RZ_ASSERT_OK_AND_ASSIGN(auto derived, RunProgram("ssh-keygen", {"-y", "-f", key}));
  EXPECT_TRUE(derived.status.success()) << derived.stdout_text;
  EXPECT_EQ(derived.stdout_text, line + "\n");

  // A second call makes nothing.
  struct stat before {};
  ASSERT_EQ(::stat(key.c_str(), &before), 0);
  RZ_ASSERT_OK_AND_ASSIGN(std::string again, EnsureSSHKey(key));
  EXPECT_EQ(again, line);
  struct stat after {};
  ASSERT_EQ(::stat(key.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(Entries(dir.path() / "home/.ssh"), (std::vector<std::string>{"rezaza_gpu_ed25519", "rezaza_gpu_ed25519.pub"}));
}

TEST(EnsureSSHKeyTest, PresentKeyWithoutItsPublicFileAndAKeyPathThatIsAFolder) {
  rezaza::testing::TempDir dir;
  const std::string key = dir.str() + "/k";
  RZ_ASSERT_OK_AND_ASSIGN(auto made, RunProgram("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", key}));
  ASSERT_TRUE(made.status.success());
  std::filesystem::remove(key + ".pub");
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, EnsureSSHKey(key));
  EXPECT_EQ(err.message(), "SSH key exists but failed to read public key " + key +
                               ".pub: open " + key + ".pub: no such file or directory");

  const std::string folder = dir.str() + "/folder";
  std::filesystem::create_directory(folder);
  RZ_ASSERT_ERROR_AND_ASSIGN(err, EnsureSSHKey(folder));
  EXPECT_THAT(err.message(), ::testing::StartsWith("SSH key exists but failed to read public key " + folder + ".pub"));
}

TEST(EnsureSSHKeyTest, AStalePublicFileIsReplaced) {
  rezaza::testing::TempDir dir;
  const std::string key = dir.str() + "/k";
  dir.Write("k.pub", "ssh-ed25519 AAAAold stale\n");
  RZ_ASSERT_OK_AND_ASSIGN(std::string line, EnsureSSHKey(key));
  RZ_ASSERT_OK_AND_ASSIGN(auto derived, RunProgram("ssh-keygen", {"-y", "-f", key}));
  EXPECT_EQ(derived.stdout_text, line + "\n");
  RZ_ASSERT_OK_AND_ASSIGN(std::string pub_file, base::ReadFile(key + ".pub"));
  EXPECT_EQ(pub_file, line + "\n");
}

TEST(ParsePrivateKeyTest, RefusesWhatItCannotReadWithoutAsking) {
  rezaza::testing::TempDir dir;
  const std::string key = dir.str() + "/locked";
  RZ_ASSERT_OK_AND_ASSIGN(auto made, RunProgram("ssh-keygen", {"-q", "-t", "ed25519", "-N", "secret", "-f", key}));
  ASSERT_TRUE(made.status.success());
  RZ_ASSERT_OK_AND_ASSIGN(std::string text, base::ReadFile(key));
  struct Case {
    std::string text, want;
  };
  for (const Case& c : {Case{text, "ssh: this private key is passphrase protected"},
                        Case{"not a key", "ssh: no key found"}, Case{"", "ssh: no key found"}}) {
    RZ_ASSERT_ERROR_AND_ASSIGN(auto err, ParsePrivateKey(c.text));
    EXPECT_EQ(err.message(), c.want);
  }
}

}  // namespace
}  // namespace rezaza::gpu
