// The process-wide registry: configured modes, the environment override and caching.
#include <gtest/gtest.h>

#include "store_fixture.h"

namespace rezaza::secretstore {
namespace {

namespace keychain = platform::keychain;

// Puts the fixture's fake keychain behind the registry, with a probe that reports limited
// protection for the reason "unsigned". Auto mode therefore settles on files here, and the
// keychain is used only when it is chosen by name. The hook captures this, and the inherited
// TearDown removes it before the fixture goes away.
class RegistryTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    SetPlatformKeychainForTesting([this] {
      return keychain::PlatformKeychain{fake_, [] { return keychain::Protection{false, "unsigned"}; }};
    });
  }
};

// Exactly 32 bytes, because Length32 refuses any other length.
const std::string kKey(32, 'k');

TEST_F(RegistryTest, ConfiguredModeIsCachedUntilItChanges) {
  Configure(dir(), "keychain");
  RZ_ASSERT_OK_AND_ASSIGN(auto first, For(dir()));
  EXPECT_EQ(first->Backend(), "keychain");
  EXPECT_EQ(plain(),
            (std::vector<std::string>{"secretstore: keychain selected, but protection is limited: unsigned",
                                      "secretstore: using keychain (keychain mode selected)"}));
  RZ_ASSERT_OK_AND_ASSIGN(auto made, LoadOrCreate(dir(), kMfaKeyName, MakeGenerator(kKey), Length32()));
  EXPECT_EQ(made, kKey);

  // Differs from the first setting only in case and spaces, so it parses to the same mode and the
  // cached store must survive.
  Configure(dir(), " KEYCHAIN ");
  RZ_ASSERT_OK_AND_ASSIGN(auto same, For(dir()));
  EXPECT_EQ(same.get(), first.get());

  // Switching to files drops the store; the next open moves the key back.
  Configure(dir(), "file");
  // This open does the move: the key returns to its legacy file, then neither the marker nor a
  // keychain item may remain.
  RZ_ASSERT_OK_AND_ASSIGN(auto files, For(dir()));
  EXPECT_NE(files.get(), first.get());
  EXPECT_EQ(files->Backend(), "file");
  EXPECT_EQ(ReadFile(LegacyPath(dir(), kMfaKeyName)), kKey);
  EXPECT_FALSE(Exists(MarkerPath(dir())));
  EXPECT_EQ(fake_->size(), 0u);
}

TEST_F(RegistryTest, EnvironmentOverridesTheConfiguredMode) {
  struct Case {
    std::optional<std::string> env;
    std::string_view configured;
    std::string want_backend;
    std::vector<std::string> want_plain;
  };
  // An empty variable leaves the configured mode in force. An unknown value does not fall back to
  // it: with keychain configured, "vault\"x" means auto, which picks files here. The log line
  // quotes the value and escapes the quote inside it.
  const Case cases[] = {
      {"",
       "keychain",
       "keychain",
       {"secretstore: keychain selected, but protection is limited: unsigned",
        "secretstore: using keychain (keychain mode selected)"}},
      {"file", "keychain", "file", {}},
      {" Keychain",
       "file",
       "keychain",
       {"secretstore: keychain selected, but protection is limited: unsigned",
        "secretstore: using keychain (keychain mode selected)"}},
      {"vault\"x",
       "keychain",
       "file",
       {"secretstore: unknown REZAZA_SECRET_STORE=\"vault\\\"x\", using auto"}},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case keeps a store or marker of an earlier case from deciding the
    // result.
    testing::TempDir other;
    testing::ScopedEnv env(std::string(kModeEnvVar), c.env);
    // The logger of the previous round refers to a vector that is gone by now, so it is dropped
    // before anything can log.
    SetPlainLogger(nullptr);
    std::vector<std::string> lines;
    SetPlainLogger([&lines](std::string_view line) { lines.emplace_back(line); });
    Configure(other.str(), c.configured);
    RZ_ASSERT_OK_AND_ASSIGN(auto store, For(other.str()));
    EXPECT_EQ(store->Backend(), c.want_backend) << c.env.value_or("(unset)");
    EXPECT_EQ(lines, c.want_plain) << c.env.value_or("(unset)");
  }
}

TEST_F(RegistryTest, UnknownConfiguredModeIsLoggedAndMeansAuto) {
  Configure(dir(), "vault");
  // Checked before For is called, so the warning must come from Configure itself.
  EXPECT_EQ(plain(), std::vector<std::string>{"secretstore: unknown secret_store \"vault\", using auto"});
  RZ_ASSERT_OK_AND_ASSIGN(auto store, For(dir()));
  EXPECT_EQ(store->Reason(), "auto: unsigned; using files (set REZAZA_SECRET_STORE=keychain to opt in)");
}

TEST_F(RegistryTest, FailedOpenIsNotCached) {
  tmp_.Write(".claude/rezaza/secret_store.json", "{broken");
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, For(dir()));
  EXPECT_TRUE(err.message().starts_with("parsing " + MarkerPath(dir()))) << err.message();
  // LoadOrCreate opens the store by the same route, so it must report the same error instead of
  // generating a key.
  RZ_ASSERT_ERROR_AND_ASSIGN(auto via_load,
                             LoadOrCreate(dir(), kMfaKeyName, MakeGenerator(kKey), Length32()));
  EXPECT_EQ(via_load.message(), err.message());

  std::filesystem::remove(MarkerPath(dir()));
  // Succeeds without another Configure call; a remembered failure would still be returned here.
  RZ_ASSERT_OK_AND_ASSIGN(auto store, For(dir()));
  EXPECT_EQ(store->Backend(), "file");
}

// Without the test seam this build has no keychain at all.
TEST_F(StoreTest, ThisBuildKeepsFilesAndCannotHonourAMarker) {
  // Removes the hook so that NewPlatformKeychain gives the build's own answer: no backend and no
  // probe.
  SetPlatformKeychainForTesting(nullptr);
  auto platform = keychain::NewPlatformKeychain();
  EXPECT_EQ(platform.backend, nullptr);
  EXPECT_FALSE(platform.probe);

  Configure(dir(), "auto");
  RZ_ASSERT_OK_AND_ASSIGN(auto store, For(dir()));
  EXPECT_EQ(store->Backend(), "file");
  EXPECT_EQ(store->Reason(), "auto: no keychain backend in this build");

  testing::TempDir marked;
  const std::string marked_dir = marked.str();
  // The marker says that the secrets are in a keychain. Falling back to files would make them look
  // absent, so the open has to fail.
  RZ_ASSERT_OK(RecordInMarker(marked_dir, kMfaKeyName));
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, For(marked_dir));
  EXPECT_TRUE(err.message().starts_with("secrets are stored in the macOS keychain")) << err.message();
}

}  // namespace
}  // namespace rezaza::secretstore
