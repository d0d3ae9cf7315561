// The keychain backend of the store, through the in-memory fake: generation, migration in
// and out, the refusal to replace a recorded key, and the read-back checks.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace rezaza::secretstore {
namespace {

using KeychainStoreTest = StoreTest;

// Three different keys of the accepted length: the value a load returns shows whether it came from
// the file, the keychain item or the generator.
const std::string kFileKey(32, 'f');
const std::string kItemKey(32, 'i');
const std::string kNewKey(32, 'n');

// Substring search over the log lines; an empty list gives false.
bool AnyContains(const std::vector<std::string>& lines, std::string_view part) {
  for (const auto& l : lines) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST_F(KeychainStoreTest, GeneratesIntoTheKeychainAndRecordsIt) {
  RZ_ASSERT_OK_AND_ASSIGN(auto store, OpenWith(Mode::kKeychain));
  RZ_ASSERT_OK_AND_ASSIGN(auto made, store->LoadOrCreate(kMfaKeyName, MakeGenerator(kNewKey), Length32()));
  EXPECT_EQ(made, kNewKey);
  EXPECT_EQ(fake_->Value(account(kMfaKeyName)), kNewKey);
  EXPECT_FALSE(Exists(LegacyPath(dir(), kMfaKeyName)));
  // The marker records which names live in the keychain. Later opens and loads rely on it, as the
  // rest of this test shows.
  EXPECT_EQ(MarkedSecrets(), std::vector<std::string>{std::string(kMfaKeyName)});

  // The next start follows the marker even in auto mode with a probe that says no.
  RZ_ASSERT_OK_AND_ASSIGN(auto next, OpenWith(Mode::kAuto, true, [] {
                            return platform::keychain::Protection{false, "unsigned"};
                          }));
  EXPECT_EQ(next->Backend(), "keychain");
  EXPECT_EQ(next->Reason(), "secrets were moved to the keychain earlier (" + MarkerPath(dir()) + ")");
  RZ_ASSERT_OK_AND_ASSIGN(auto again, next->LoadOrCreate(kMfaKeyName, MakeGenerator(kFileKey), Length32()));
  EXPECT_EQ(again, kNewKey);
  // One generation and one write over both loads: reading an existing item writes nothing back.
  EXPECT_EQ(generated_, 1);
  EXPECT_EQ(fake_->set_calls(), 1);
}

TEST_F(KeychainStoreTest, MigratesAFileIntoTheKeychain) {
  const std::string file = LegacyPath(dir(), kConnectorKeyName);
  // The path is relative to the temporary folder and must be the file that LegacyPath names,
  // otherwise there is nothing to migrate.
  tmp_.Write(".claude/connector_encryption.key", kFileKey);
  ::chmod(file.c_str(), 0600);
  RZ_ASSERT_OK_AND_ASSIGN(auto store, OpenWith(Mode::kKeychain));
  RZ_ASSERT_OK_AND_ASSIGN(auto got,
                          store->LoadOrCreate(kConnectorKeyName, MakeGenerator(kNewKey), Length32()));
  // The existing key moves over unchanged and the generator stays idle, so data encrypted with it
  // remains readable.
  EXPECT_EQ(got, kFileKey);
  EXPECT_EQ(generated_, 0);
  EXPECT_EQ(fake_->Value(account(kConnectorKeyName)), kFileKey);
  // The file goes away only after a successful copy; the failure tests below check that it
  // otherwise stays.
  EXPECT_FALSE(Exists(file));
  EXPECT_EQ(MarkedSecrets(), std::vector<std::string>{std::string(kConnectorKeyName)});
  EXPECT_EQ(logs(), std::vector<std::string>{"secretstore: moved connector-encryption-key from " + file +
                                             " into the macOS keychain"});
}

TEST_F(KeychainStoreTest, InvalidFileIsNotMigrated) {
  const std::string file = LegacyPath(dir(), kConnectorKeyName);
  tmp_.Write(".claude/connector_encryption.key", "short");
  RZ_ASSERT_OK_AND_ASSIGN(auto store, OpenWith(Mode::kKeychain));
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err,
                             store->LoadOrCreate(kConnectorKeyName, MakeGenerator(kNewKey), Length32()));
  // The path in front tells which copy is bad. "short" has 5 bytes, and the validator runs before
  // anything is written to the keychain.
  EXPECT_EQ(err.message(), file + ": bad length 5");
  EXPECT_EQ(fake_->size(), 0u);
  EXPECT_EQ(ReadFile(file), "short");
}

TEST_F(KeychainStoreTest, RefusesToGenerateAKeyTheMarkerLists) {
  // Records the name without storing an item, which is the state after a keychain item was lost.
  RZ_ASSERT_OK(RecordInMarker(dir(), kConnectorKeyName));
  const std::string marker_before = ReadFile(MarkerPath(dir())).value();
  RZ_ASSERT_OK_AND_ASSIGN(auto store, OpenWith(Mode::kKeychain));
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err,
                             store->LoadOrCreate(kConnectorKeyName, MakeGenerator(kNewKey), Length32()));
  EXPECT_EQ(err.message(),
            "connector-encryption-key is recorded in " + MarkerPath(dir()) +
                " as stored in the keychain, but the keychain item is missing; refusing to generate a "
                "new key (restore the item, or delete the marker entry to start over and lose data "
                "encrypted with the old key)");
  // Refused before generating and before any write, so the old item can still be restored.
  EXPECT_EQ(generated_, 0);
  EXPECT_EQ(fake_->set_calls(), 0);
  EXPECT_FALSE(Exists(LegacyPath(dir(), kConnectorKeyName)));
  // The marker keeps its entry, so the next start refuses as well instead of quietly making a new
  // key.
  EXPECT_EQ(ReadFile(MarkerPath(dir())), marker_before);

  // A name the marker does not list is still made.
  RZ_ASSERT_OK_AND_ASSIGN(auto other, store->LoadOrCreate(kMfaKeyName, MakeGenerator(kNewKey), Length32()));
  EXPECT_EQ(other, kNewKey);
}

TEST_F(KeychainStoreTest, ItemWinsOverADifferentFileAndWarnsEveryLoad) {
  const std::string file = LegacyPath(dir(), kMfaKeyName);
  tmp_.Write(".claude/rezaza/mfa_encryption.key", kFileKey);
  fake_->Put(account(kMfaKeyName), kItemKey);
  RZ_ASSERT_OK_AND_ASSIGN(auto store, OpenWith(Mode::kKeychain));
  // Two loads, because the warning has to come back on each of them and not just on the first.
  for (int i = 0; i < 2; ++i) {
    RZ_ASSERT_OK_AND_ASSIGN(auto got, store->LoadOrCreate(kMfaKeyName, MakeGenerator(kNewKey), Length32()));
    EXPECT_EQ(got, kItemKey);
  }
  // The differing file is left alone, since it may be the only key to some older data.
  EXPECT_EQ(ReadFile(file), kFileKey);
  EXPECT_EQ(CountLogsContaining(file + " differs from the keychain copy of mfa-encryption-key; leaving it in "
                                       "place \u2014 data encrypted with it may be unreadable"),
            2u);
  // No marker existed before; finding an item in the keychain is enough to record its name.
  EXPECT_EQ(MarkedSecrets(), std::vector<std::string>{std::string(kMfaKeyName)});
}

TEST_F(KeychainStoreTest, ItemRemovesAnIdenticalLeftoverFile) {
  const std::string file = LegacyPath(dir(), kMfaKeyName);
  // File and item hold the same bytes, as after a migration that stopped before deleting the file.
  // Nothing is lost by removing this copy, unlike the differing file in the test above.
  tmp_.Write(".claude/rezaza/mfa_encryption.key", kItemKey);
  fake_->Put(account(kMfaKeyName), kItemKey);
  RZ_ASSERT_OK_AND_ASSIGN(auto store, OpenWith(Mode::kKeychain));
  RZ_ASSERT_OK_AND_ASSIGN(auto got, store->LoadOrCreate(kMfaKeyName, MakeGenerator(kNewKey), Length32()));
  EXPECT_EQ(got, kItemKey);
  EXPECT_FALSE(Exists(file));
}

TEST_F(KeychainStoreTest, InvalidItemFailsWithItsName) {
  fake_->Put(account(kMfaKeyName), "tiny");
  RZ_ASSERT_OK_AND_ASSIGN(auto store, OpenWith(Mode::kKeychain));
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, store->LoadOrCreate(kMfaKeyName, MakeGenerator(kNewKey), Length32()));
  // "tiny" has 4 bytes. The message names the keychain item, where a bad file would be named by
  // its path.
  EXPECT_EQ(err.message(), "keychain item mfa-encryption-key: bad length 4");
  // The rejected item is neither overwritten nor deleted.
  EXPECT_EQ(fake_->Value(account(kMfaKeyName)), "tiny");
}

TEST_F(KeychainStoreTest, KeychainReadErrorStopsTheLoad) {
  tmp_.Write(".claude/rezaza/mfa_encryption.key", kFileKey);
  // A failed read does not mean that the item is missing. Falling back to the file or the
  // generator could put a second key beside one that is merely locked.
  fake_->FailNextGet(base::Error("keychain read: locked"));
  RZ_ASSERT_OK_AND_ASSIGN(auto store, OpenWith(Mode::kKeychain));
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, store->LoadOrCreate(kMfaKeyName, MakeGenerator(kNewKey), Length32()));
  EXPECT_EQ(err.message(), "reading mfa-encryption-key from the keychain: keychain read: locked");
  EXPECT_EQ(generated_, 0);
  EXPECT_EQ(fake_->set_calls(), 0);
  // The valid file is not migrated either, because the keychain may hold a different value.
  EXPECT_EQ(ReadFile(LegacyPath(dir(), kMfaKeyName)), kFileKey);
}

TEST_F(KeychainStoreTest, FailedWriteLeavesTheFileAndNoRecord) {
  const std::string file = LegacyPath(dir(), kMfaKeyName);
  tmp_.Write(".claude/rezaza/mfa_encryption.key", kFileKey);
  fake_->FailNextSet(base::Error("keychain write: denied"));
  RZ_ASSERT_OK_AND_ASSIGN(auto store, OpenWith(Mode::kKeychain));
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, store->LoadOrCreate(kMfaKeyName, MakeGenerator(kNewKey), Length32()));
  // The error names the step and the file, then gives the keychain's own reason.
  EXPECT_EQ(err.message(), "migrating " + file + " to the keychain: keychain write: denied");
  EXPECT_EQ(ReadFile(file), kFileKey);
  EXPECT_FALSE(Exists(MarkerPath(dir())));

  // The first load used up the armed failure, so it is set again. "fresh" has no file, which sends
  // this load through generation instead of migration and makes its error start with "storing".
  fake_->FailNextSet(base::Error("keychain write: denied"));
  RZ_ASSERT_ERROR_AND_ASSIGN(auto gen_err, store->LoadOrCreate("fresh", MakeGenerator(kNewKey), Length32()));
  EXPECT_EQ(gen_err.message(), "storing fresh in the keychain: keychain write: denied");
  // A name recorded without a stored item would make the next load refuse to generate, as the test
  // with the listed key shows.
  EXPECT_FALSE(Exists(MarkerPath(dir())));
}

TEST_F(KeychainStoreTest, ReadBackMismatchKeepsTheFileAndLeavesNoBadItem) {
  const std::string file = LegacyPath(dir(), kMfaKeyName);
  tmp_.Write(".claude/rezaza/mfa_encryption.key", kFileKey);
  // Makes the next write end in a different value. That value also has 32 bytes, so the length
  // check would accept it and only comparing the read-back with the written key can tell.
  fake_->CorruptNextSet(kItemKey);
  RZ_ASSERT_OK_AND_ASSIGN(auto store, OpenWith(Mode::kKeychain));
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, store->LoadOrCreate(kMfaKeyName, MakeGenerator(kNewKey), Length32()));
  EXPECT_EQ(err.message(), "migrating " + file + " to the keychain: read-back returned a different value");
  EXPECT_EQ(ReadFile(file), kFileKey);
  EXPECT_FALSE(Exists(MarkerPath(dir())));
  // The item that did not read back as written must not win on the next load.
  EXPECT_FALSE(fake_->Value(account(kMfaKeyName)).has_value());

  // The fault applied to one write only, so this load migrates from the start with the file that
  // was kept.
  RZ_ASSERT_OK_AND_ASSIGN(auto got, store->LoadOrCreate(kMfaKeyName, MakeGenerator(kNewKey), Length32()));
  EXPECT_EQ(got, kFileKey);
  EXPECT_EQ(fake_->Value(account(kMfaKeyName)), kFileKey);
  // A bad item left behind would have won over the file and logged this warning.
  EXPECT_FALSE(AnyContains(logs(), "differs"));
}

TEST_F(KeychainStoreTest, ReadBackErrorFailsTheGeneration) {
  RZ_ASSERT_OK_AND_ASSIGN(auto store, OpenWith(Mode::kKeychain));
  // The first Get is the lookup; the read-back is the second.
  Generator arm_then_make = [this]() -> base::Result<std::string> {
    // Armed inside the generator, which runs between the two reads; armed before the load, the
    // failure would hit the lookup instead.
    fake_->FailNextGet(base::Error("keychain read: gone"));
    return kNewKey;
  };
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, store->LoadOrCreate(kMfaKeyName, arm_then_make, Length32()));
  EXPECT_EQ(err.message(),
            "storing mfa-encryption-key in the keychain: read-back failed: keychain read: gone");
  EXPECT_FALSE(Exists(MarkerPath(dir())));
  // The item was written but could not be confirmed, so it is removed again and a later load
  // cannot pick it up.
  EXPECT_EQ(fake_->size(), 0u);
}

TEST_F(KeychainStoreTest, FileModeMovesEverySecretBackAndDropsTheMarker) {
  fake_->Put(account(kMfaKeyName), kItemKey);
  fake_->Put(account(kConnectorKeyName), kFileKey);
  // The names are listed out of order, and "lost-key" has no item behind it. Together with the
  // failing delete below, one open meets a clean move, a failed delete and a missing item.
  RZ_ASSERT_OK(WriteMarker(
      dir(), Marker{.secrets = {std::string(kMfaKeyName), std::string(kConnectorKeyName), "lost-key"}}));
  fake_->FailNextDelete(base::Error("keychain delete: denied"));

  RZ_ASSERT_OK_AND_ASSIGN(auto store, OpenWith(Mode::kFile));
  EXPECT_EQ(store->Backend(), "file");
  EXPECT_EQ(store->Reason(), "REZAZA_SECRET_STORE=file (moved from keychain)");
  // The marker goes although one delete failed and one item was missing; what counts is that each
  // key found is now in its file.
  EXPECT_FALSE(Exists(MarkerPath(dir())));

  const std::string connector_file = LegacyPath(dir(), kConnectorKeyName);
  const std::string mfa_file = LegacyPath(dir(), kMfaKeyName);
  EXPECT_EQ(ReadFile(connector_file), kFileKey);
  EXPECT_EQ(ReadFile(mfa_file), kItemKey);
  EXPECT_EQ(ModeOf(mfa_file), 0600u);
  // A listed name without an item is skipped: no file, no log line and no error.
  EXPECT_FALSE(Exists(LegacyPath(dir(), "lost-key")));
  // Names are handled in sorted marker order: the connector key's delete was the one that failed.
  EXPECT_EQ(fake_->Value(account(kConnectorKeyName)), kFileKey);
  EXPECT_FALSE(fake_->Value(account(kMfaKeyName)).has_value());
  // A failed delete adds a warning but does not undo the move, so the connector key has two lines
  // and the MFA key one.
  EXPECT_EQ(logs(),
            (std::vector<std::string>{
                "secretstore: wrote " + connector_file +
                    " but could not delete the keychain item: keychain delete: denied",
                "secretstore: moved connector-encryption-key from the macOS keychain to " + connector_file,
                "secretstore: moved mfa-encryption-key from the macOS keychain to " + mfa_file,
            }));

  // The moved file now serves the key, so the generator must stay unused.
  RZ_ASSERT_OK_AND_ASSIGN(auto got, store->LoadOrCreate(kMfaKeyName, MakeGenerator(kNewKey), Length32()));
  EXPECT_EQ(got, kItemKey);
  EXPECT_EQ(generated_, 0);
}

TEST_F(KeychainStoreTest, FailedMoveBackKeepsTheMarker) {
  fake_->Put(account(kMfaKeyName), kItemKey);
  RZ_ASSERT_OK(RecordInMarker(dir(), kMfaKeyName));
  fake_->FailNextGet(base::Error("keychain read: locked"));
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, OpenWith(Mode::kFile));
  EXPECT_EQ(
      err.message(),
      "moving secrets from the keychain back to files: reading mfa-encryption-key: keychain read: locked");
  // The marker must survive a failed move. Without it the next open in file mode would find
  // neither marker nor file and could generate a new key while the old one is still in the
  // keychain.
  EXPECT_TRUE(Exists(MarkerPath(dir())));
  EXPECT_EQ(fake_->Value(account(kMfaKeyName)), kItemKey);
}

TEST_F(KeychainStoreTest, MarkerWithoutBackendFailsToOpen) {
  RZ_ASSERT_OK(RecordInMarker(dir(), kMfaKeyName));
  // No mode may open here, file mode included: the recorded keys cannot be reached without the
  // backend, and falling back to files would start with new ones.
  for (Mode mode : {Mode::kAuto, Mode::kFile, Mode::kKeychain}) {
    RZ_ASSERT_ERROR_AND_ASSIGN(auto err, OpenWith(mode, /*with_backend=*/false));
    EXPECT_TRUE(
        err.message().starts_with("secrets are stored in the macOS keychain (" + MarkerPath(dir()) +
                                  ") but the macOS keychain backend is not available in this build ("))
        << err.message();
    // Only the start and end of the message are compared; the reason in parentheses between them
    // is left open.
    EXPECT_TRUE(
        err.message().ends_with("; run a darwin build of rezaza with REZAZA_SECRET_STORE=file to "
                                "move them back to files"))
        << err.message();
  }
}

TEST_F(KeychainStoreTest, FileMarkerIsIgnored) {
  // A marker counts only when it names the keychain as backend. This one lists a secret too, yet
  // the store opens without a keychain backend.
  tmp_.Write(".claude/rezaza/secret_store.json", R"({"backend":"file","secrets":["mfa-encryption-key"]})");
  RZ_ASSERT_OK_AND_ASSIGN(auto store, OpenWith(Mode::kAuto, /*with_backend=*/false));
  EXPECT_EQ(store->Reason(), "auto: no keychain backend in this build");
  RZ_ASSERT_OK_AND_ASSIGN(auto got, store->LoadOrCreate(kMfaKeyName, MakeGenerator(kNewKey), Length32()));
  // The name is listed in the marker, but generation is not refused, because the entry does not
  // speak of a keychain item.
  EXPECT_EQ(got, kNewKey);
}

}  // namespace
}  // namespace rezaza::secretstore
