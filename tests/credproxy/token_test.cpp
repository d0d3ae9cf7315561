// The capability tokens: their form, their binding to a session and a family, and that a
// token another process minted is worthless here.
#include "credproxy/token.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

// Mints tokens with MintToken and checks what VerifyToken accepts, first within one process and
// then across two. A token is tied to its session id and kind through the MAC that ends it, so the
// table damages or swaps one part at a time and expects a refusal. For the two-process check, this
// program starts itself again with kMintFileVar set, and the child leaves its token in the file
// which that variable names.
extern char** environ;

namespace rezaza::credproxy {
namespace {

constexpr std::string_view kTokenSessionID = "6a1f0f4e-8d1b-4d25-9a8e-0c1d2e3f4a5b";
constexpr const char* kMintFileVar = "REZAZA_CREDPROXY_TEST_MINT_FILE";

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(TokenTest, MintedTokensAreBoundToSessionAndKind) {
  const std::string token = MintToken(kTokenSessionID, Kind::kAnthropic);
  // 12 characters of prefix, 36 of session id, one dot and 64 hex digits: 12 + 36 + 1 + 64 = 113.
  // The dot sits at index 48, so the MAC starts at 49.
  ASSERT_EQ(token.size(), 113u);
  EXPECT_TRUE(token.starts_with(kTokenPrefix));
  EXPECT_EQ(token.substr(12, 36), kTokenSessionID);
  const std::string mac = token.substr(49);
  EXPECT_EQ(mac.find_first_not_of("0123456789abcdef"), std::string::npos) << mac;
  EXPECT_EQ(Mac(kTokenSessionID, Kind::kAnthropic), mac);
  EXPECT_NE(Mac(kTokenSessionID, Kind::kOpenAI), mac);

  struct Case {
    std::string name, token;
    Kind kind;
    bool ok;
  };
  const std::string prefix(kTokenPrefix);
  const std::vector<Case> cases = {
      {"as minted", token, Kind::kAnthropic, true},
      {"another kind", token, Kind::kOpenAI, false},
      {"the openai token", MintToken(kTokenSessionID, Kind::kOpenAI), Kind::kOpenAI, true},
      {"12 characters", prefix, Kind::kAnthropic, false},
      {"no dot after the id", prefix + std::string(kTokenSessionID) + mac, Kind::kAnthropic, false},
      {"an empty id", prefix + "." + mac, Kind::kAnthropic, false},
      {"an empty MAC", prefix + std::string(kTokenSessionID) + ".", Kind::kAnthropic, false},
      {"an upper-case MAC", prefix + std::string(kTokenSessionID) + "." + Upper(mac), Kind::kAnthropic, false},
      {"a cut MAC", token.substr(0, token.size() - 1), Kind::kAnthropic, false},
      {"another session's MAC", prefix + "11111111-1111-4111-8111-111111111111." + mac, Kind::kAnthropic, false},
      {"another prefix", "rzz-prxy-v2." + token.substr(12), Kind::kAnthropic, false},
      {"short", "rzz", Kind::kAnthropic, false},
  };
  for (const Case& c : cases) {
    const VerifiedToken got = VerifyToken(c.token, c.kind);
    EXPECT_EQ(got.ok, c.ok) << c.name;
    // A refused token must also give back no session id, even when its id part was readable.
    EXPECT_EQ(got.session_id, c.ok ? std::string(kTokenSessionID) : "") << c.name;
  }
  // Any id form passes the MAC check; the resolver judges the id.
  EXPECT_TRUE(VerifyToken(MintToken("not-a-uuid", Kind::kOpenAI), Kind::kOpenAI).ok);
}

// The other process's part: runs only when the test below starts this program for it.
TEST(TokenTest, MintInChild) {
  const char* file = std::getenv(kMintFileVar);
  if (file == nullptr) GTEST_SKIP() << "the second process of ATokenOfAnotherProcessIsRefused";
  std::ofstream(file) << MintToken(kTokenSessionID, Kind::kAnthropic);
}

TEST(TokenTest, ATokenOfAnotherProcessIsRefused) {
  rezaza::testing::TempDir dir;
  const std::string file = (dir.path() / "token").string();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kMintFileVar) + "=" + file);
  // The filter makes the child run MintInChild alone; without it the child would run this test too
  // and start further children.
  RZ_ASSERT_OK_AND_ASSIGN(auto child, base::Spawn({.path = std::filesystem::read_symlink("/proc/self/exe").string(),
                                                   .args = {"--gtest_filter=TokenTest.MintInChild"},
                                                   .env = env}));
  // The file is read only after the child has exited, when its token is fully written.
  RZ_ASSERT_OK_AND_ASSIGN(auto status, child.Wait());
  ASSERT_TRUE(status.success()) << status.ToString();
  std::stringstream theirs;
  theirs << std::ifstream(file).rdbuf();
  // A missing or cut file would be refused as well, so the full length is checked first to make
  // the refusal below mean something.
  ASSERT_EQ(theirs.str().size(), 113u);
  EXPECT_FALSE(VerifyToken(theirs.str(), Kind::kAnthropic).ok);
  // The same id and kind pass when minted here, which leaves the minting process as the only
  // difference.
  EXPECT_TRUE(VerifyToken(MintToken(kTokenSessionID, Kind::kAnthropic), Kind::kAnthropic).ok);
}

}  // namespace
}  // namespace rezaza::credproxy
