// The file backend and the choice of backend when no marker exists.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <ios>
#include <thread>

#include "store_fixture.h"

namespace rezaza::secretstore {
namespace {

namespace keychain = platform::keychain;

using FileStoreTest = StoreTest;

// 32 bytes, the length that Length32 accepts.
const std::string kKeyA(32, 'a');

// Builds a probe with a fixed answer. The text is captured by value because the probe is called
// after this function has returned.
keychain::Probe Answer(bool protects, std::string text) {
  return [protects, text] { return keychain::Protection{protects, text}; };
}

TEST_F(FileStoreTest, GeneratesOnceAndReadsTheSameKeyAfterARestart) {
  // The third name has no constant of its own and must be handled like the other two.
  for (std::string_view name : {kConnectorKeyName, kMfaKeyName, std::string_view("other")}) {
    // The counter belongs to the fixture, so it is reset for each name; the 1 expected below then
    // covers both stores.
    generated_ = 0;
    RZ_ASSERT_OK_AND_ASSIGN(auto first, OpenWith(Mode::kFile));
    RZ_ASSERT_OK_AND_ASSIGN(auto made, first->LoadOrCreate(name, MakeGenerator(kKeyA), Length32()));
    EXPECT_EQ(made, kKeyA);

    // A second store on the same folder plays the restart. Its generator offers a different key,
    // so a regenerated value could not pass unnoticed.
    RZ_ASSERT_OK_AND_ASSIGN(auto second, OpenWith(Mode::kFile));
    RZ_ASSERT_OK_AND_ASSIGN(auto again,
                            second->LoadOrCreate(name, MakeGenerator(std::string(32, 'b')), Length32()));
    EXPECT_EQ(again, kKeyA) << name;
    EXPECT_EQ(generated_, 1) << name;

    const std::string path = LegacyPath(dir(), name);
    EXPECT_EQ(ReadFile(path), kKeyA) << name;
    EXPECT_EQ(ModeOf(path), 0600u) << name;
    // The folder differs by name: the connector key lies directly in .claude, the MFA key in
    // .claude/rezaza.
    EXPECT_EQ(ModeOf(std::filesystem::path(path).parent_path().string()), 0700u) << name;
  }
  EXPECT_EQ(fake_->set_calls(), 0);
}

TEST_F(FileStoreTest, ValidatesStoredValuesButNotGeneratedOnes) {
  RZ_ASSERT_OK_AND_ASSIGN(auto store, OpenWith(Mode::kFile));
  // A fresh value is taken as generated, even one the validator would refuse.
  RZ_ASSERT_OK_AND_ASSIGN(auto made, store->LoadOrCreate("short", MakeGenerator("abc"), Length32()));
  EXPECT_EQ(made, "abc");

  // The three bytes stored above are now checked and refused. The validator's error is returned,
  // and the generator offered here must not be used to repair the file.
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, store->LoadOrCreate("short", MakeGenerator(kKeyA), Length32()));
  EXPECT_EQ(err.message(), "bad length 3");
  EXPECT_EQ(ReadFile(LegacyPath(dir(), "short")), "abc");  // Never replaced.

  // A null validator means no check, so the same stored value is returned.
  RZ_ASSERT_OK_AND_ASSIGN(auto unchecked, store->LoadOrCreate("short", MakeGenerator(kKeyA), nullptr));
  EXPECT_EQ(unchecked, "abc");
}

// Writes `value` to the key file of `name` with `mode`, creating its folder.
void PlantKeyFile(const std::string& path, std::string_view value, unsigned mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream closes at the end of this statement, so the content is written before the
  // mode changes. The mode is set separately because creation is subject to the umask and an
  // existing file keeps its old mode.
  std::ofstream(path) << value;
  ::chmod(path.c_str(), mode);
}

TEST_F(FileStoreTest, KeyFileOfAnotherModeIsNarrowedAndLinksAreRefused) {
  RZ_ASSERT_OK_AND_ASSIGN(auto store, OpenWith(Mode::kFile));
  const std::string path = LegacyPath(dir(), kConnectorKeyName);
  // 0400 is stricter than 0600 and is still changed: the store wants exactly 0600, not merely
  // nothing wider.
  for (unsigned mode : {0644u, 0666u, 0400u}) {
    PlantKeyFile(path, kKeyA, 0600);
    ::chmod(path.c_str(), mode);
    // The generator would make a one-byte key, so a replaced key fails the comparison below.
    RZ_ASSERT_OK_AND_ASSIGN(auto key, store->LoadOrCreate(kConnectorKeyName, MakeGenerator("x"), Length32()));
    EXPECT_EQ(key, kKeyA);
    EXPECT_EQ(ModeOf(path), 0600u) << std::oct << mode;
  }
  // At least one log line for each of the three modes.
  EXPECT_GE(CountLogsContaining("its mode is now 0600"), 3u);

  // A link to any 32-byte file is not followed, and nothing is sealed under its target.
  const std::string target = (tmp_.path() / "elsewhere.bin").string();
  // The target holds 32 bytes and would pass the validator, so the refusal can only come from the
  // link itself.
  PlantKeyFile(target, std::string(32, 'z'), 0644);
  // create_symlink fails when the path exists, so the real key file has to go first.
  std::filesystem::remove(path);
  std::filesystem::create_symlink(target, path);
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, store->LoadOrCreate(kConnectorKeyName, MakeGenerator(kKeyA), Length32()));
  EXPECT_NE(err.message().find("refusing symbolic link"), std::string::npos) << err.message();
  // A chmod through the link would have turned this into 0600.
  EXPECT_EQ(ModeOf(target), 0644u);
  EXPECT_TRUE(std::filesystem::is_symlink(path));
}

TEST_F(FileStoreTest, MissingKeyWithSealedDataIsNotReplaced) {
  RZ_ASSERT_OK_AND_ASSIGN(auto store, OpenWith(Mode::kFile));
  const std::string path = LegacyPath(dir(), kConnectorKeyName);
  // The last argument tells the store whether data sealed with this key exists. When it does, a
  // new key could not open that data, so a missing file is an error here instead of a first start.
  RZ_ASSERT_ERROR_AND_ASSIGN(
      auto err, store->LoadOrCreate(kConnectorKeyName, MakeGenerator(kKeyA), Length32(), [] { return true; }));
  EXPECT_NE(err.message().find("refusing to generate a new key"), std::string::npos) << err.message();
  EXPECT_NE(err.message().find(path), std::string::npos) << err.message();
  EXPECT_FALSE(Exists(path));
  // The refusal comes before the generator is called.
  EXPECT_EQ(generated_, 0);

  // With no sealed data the key is made as before.
  RZ_ASSERT_OK_AND_ASSIGN(
      auto made, store->LoadOrCreate(kConnectorKeyName, MakeGenerator(kKeyA), Length32(), [] { return false; }));
  EXPECT_EQ(made, kKeyA);
}

TEST_F(FileStoreTest, KeyMadeMeanwhileByAnotherProcessIsKept) {
  const std::string theirs(32, 't');
  // The generator runs after the file was found missing; another process writes it now.
  Generator racing = [this, &theirs]() -> base::Result<std::string> {
    // This literal must name the same file as LegacyPath gives for kMfaKeyName, or there would be
    // no collision to test.
    tmp_.Write(".claude/rezaza/mfa_encryption.key", theirs);
    return kKeyA;
  };
  RZ_ASSERT_OK_AND_ASSIGN(auto store, OpenWith(Mode::kFile));
  RZ_ASSERT_OK_AND_ASSIGN(auto got, store->LoadOrCreate(kMfaKeyName, racing, Length32()));
  // The key on disk has to be returned, not the one just generated: otherwise this process would
  // encrypt with a key that nobody has stored.
  EXPECT_EQ(got, theirs);
  EXPECT_EQ(ReadFile(LegacyPath(dir(), kMfaKeyName)), theirs);
}

TEST_F(FileStoreTest, RacingFirstLoadsAllSeeTheWholeKey) {
  // Two processes starting at once each find no key file; whichever creates it, the other
  // must never read it empty or half written (no validator here to catch that).
  for (int round = 0; round < 200; ++round) {
    // Each round needs a new folder, since a key left by an earlier round would end the race
    // before it starts.
    const std::string claude_dir = dir() + "/race" + std::to_string(round);
    std::string got[2];
    std::atomic<int> ready = 0;
    {
      // The inner block joins both threads when it ends, so got is read only after both have
      // finished writing.
      std::jthread racers[2];
      for (int i = 0; i < 2; ++i) {
        racers[i] = std::jthread([&, i] {
          auto store = Open(claude_dir, Mode::kFile, nullptr, nullptr, [](std::string_view) {});
          // Counted before the result of Open is looked at; a thread that left without counting
          // would keep the other spinning forever.
          ++ready;
          // Spins until both threads have a store, so that both enter LoadOrCreate at nearly the
          // same moment.
          while (ready < 2) {
          }
          if (!store.ok()) {
            got[i] = "error: " + store.error().message();
            return;
          }
          // Thread 0 offers 32 times 'a' and thread 1 32 times 'b', so equal results mean that the
          // loser took the winner's key.
          Generator make = [i]() -> base::Result<std::string> { return std::string(32, "ab"[i]); };
          auto key = (*store)->LoadOrCreate(kMfaKeyName, make, nullptr);
          got[i] = key.ok() ? *key : "error: " + key.error().message();
        });
      }
    }
    ASSERT_EQ(got[0], got[1]) << "round " << round;
    // Equal results alone are not enough: two empty reads would match as well.
    ASSERT_EQ(got[0].size(), 32u) << got[0];
    EXPECT_EQ(ReadFile(LegacyPath(claude_dir, kMfaKeyName)), got[0]);
  }
}

TEST_F(FileStoreTest, GeneratorAndReadErrorsAreReturned) {
  RZ_ASSERT_OK_AND_ASSIGN(auto store, OpenWith(Mode::kFile));
  Generator failing = []() -> base::Result<std::string> { return base::Error("no entropy"); };
  RZ_ASSERT_ERROR_AND_ASSIGN(auto gen_err, store->LoadOrCreate("k", failing, nullptr));
  EXPECT_EQ(gen_err.message(), "no entropy");
  // No file may remain after a failed generator, or the next load would take it for a key.
  EXPECT_FALSE(Exists(LegacyPath(dir(), "k")));

  // A folder where the key file should be cannot be read as a key.
  std::filesystem::create_directories(LegacyPath(dir(), "dir-key"));
  // A path that exists but cannot be read is not the same as a missing key, so nothing is
  // generated.
  RZ_ASSERT_ERROR_AND_ASSIGN(auto read_err, store->LoadOrCreate("dir-key", MakeGenerator(kKeyA), nullptr));
  EXPECT_TRUE(read_err.message().starts_with("reading " + LegacyPath(dir(), "dir-key") + ": "))
      << read_err.message();
  EXPECT_EQ(generated_, 0);
}

TEST_F(FileStoreTest, ChoosesTheBackendWithoutAMarker) {
  struct Case {
    std::string_view label;
    Mode mode;
    bool backend;
    keychain::Probe probe;
    std::string want_backend, want_reason, want_log;
  };
  // An explicit keychain mode is followed even when the probe is negative, with a warning. Auto
  // picks the keychain only with both a backend and a probe that reports protection, and otherwise
  // uses files. An empty want_log means that no line may be logged.
  const Case cases[] = {
      {"file", Mode::kFile, true, Answer(true, "fine"), "file", "file mode selected", ""},
      {"keychain", Mode::kKeychain, true, Answer(true, "fine"), "keychain", "keychain mode selected", ""},
      {"keychain, weak probe", Mode::kKeychain, true, Answer(false, "ad-hoc"), "keychain",
       "keychain mode selected", "secretstore: keychain selected, but protection is limited: ad-hoc"},
      {"keychain, no backend", Mode::kKeychain, false, nullptr, "file",
       "keychain requested but unavailable in this build; using files",
       "secretstore: keychain requested but unavailable in this build; using files"},
      {"auto, no backend", Mode::kAuto, false, Answer(true, "fine"), "file",
       "auto: no keychain backend in this build", ""},
      {"auto, no probe", Mode::kAuto, true, nullptr, "file", "auto: protection unknown; using files", ""},
      {"auto, protected", Mode::kAuto, true, Answer(true, "signed well"), "keychain", "auto: signed well",
       ""},
      {"auto, not protected", Mode::kAuto, true, Answer(false, "unsigned"), "file",
       "auto: unsigned; using files (set REZAZA_SECRET_STORE=keychain to opt in)", ""},
  };
  for (const auto& c : cases) {
    // Log lines add up over the cases, so only those after this position belong to the current
    // one.
    std::size_t before = logs().size();
    RZ_ASSERT_OK_AND_ASSIGN(auto store, OpenWith(c.mode, c.backend, c.probe));
    EXPECT_EQ(store->Backend(), c.want_backend) << c.label;
    EXPECT_EQ(store->Reason(), c.want_reason) << c.label;
    auto lines = logs();
    std::vector<std::string> fresh(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
    EXPECT_EQ(fresh, c.want_log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.want_log})
        << c.label;
  }
  // Opening a store writes no marker. One left by an early case would also steer the choice in the
  // later ones.
  EXPECT_FALSE(Exists(MarkerPath(dir())));
}

TEST_F(FileStoreTest, EmptyDirectoryIsRefused) {
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, Open("", Mode::kFile, nullptr, nullptr, nullptr));
  EXPECT_EQ(err.message(), "secretstore: empty claude dir");
}

TEST_F(FileStoreTest, StoreWithoutLogCallbackUsesThePlainLogger) {
  // Asking for the keychain without a backend is used here because it logs exactly one line.
  RZ_ASSERT_OK_AND_ASSIGN(auto store, Open(dir(), Mode::kKeychain, nullptr, nullptr, nullptr));
  EXPECT_EQ(plain(), std::vector<std::string>{
                         "secretstore: keychain requested but unavailable in this build; using files"});
}

}  // namespace
}  // namespace rezaza::secretstore
