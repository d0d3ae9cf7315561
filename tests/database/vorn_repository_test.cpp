// The vorn repository over a migrated file: OAuth clients, connections in Unix seconds, the
// cross-process refresh lease, session bindings and the connector marker row.
#include "database/vorn_repository.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "database/connector_repository.h"
#include "store_fixture.h"

namespace rezaza::database::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using std::chrono::seconds;

// Drives the vorn repository with a clock the tests move by hand, so leases and time stamps can be
// checked to the second without waiting. The clock starts at this constant and reads now_, which a
// test advances between calls. Most tests create a connection, change it through the repository
// and then read it back as a record or as raw columns, because the lease is checked only in its
// columns. Bindings tie sessions to connections, and the marker tests share the connector tables
// with ConnectorRepository.
constexpr std::int64_t kVornT0 = 1'700'000'000;

class VornRepositoryTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    repo_ = std::make_unique<VornRepository>(*db_);
    // The lambda reads now_ on every call, so adding to now_ moves the repository's time at once.
    repo_->SetClockForTesting([this] { return base::Unix(now_); });
  }

  // CreateVornConnection fills in the id, status and times of c, so the returned record can be
  // compared with the stored one. The access token expires one hour after kVornT0, wherever now_
  // stands. A failed insert is recorded, yet the record is still returned.
  VornConnection NewConnection(const std::string& host = "vorn.example") {
    VornConnection c;
    c.Host = host;
    c.Issuer = "https://" + host;
    c.Resource = "https://" + host + "/mcp";
    c.ClientID = "client-1";
    c.RedirectURI = "http://127.0.0.1/callback";
    c.TokenEndpoint = "https://" + host + "/token";
    c.AccessToken = "enc:access";
    c.RefreshToken = "enc:refresh";
    c.AccessExpiresAt = base::Unix(kVornT0 + 3600);
    c.Scopes = "read write";
    EXPECT_TRUE(repo_->CreateVornConnection(c).ok());
    return c;
  }

  // An empty owner means the lease is free, so a missing value gives "?" and cannot pass for a
  // free lease.
  std::string LeaseOwner(std::int64_t id) {
    return StoredText("SELECT refresh_lease_owner FROM vorn_connections WHERE id = ?", id).value_or("?");
  }

  // Unix seconds. Declared before repo_, so it is destroyed after the repository whose clock reads
  // it.
  std::int64_t now_ = kVornT0;
  std::unique_ptr<VornRepository> repo_;
};

TEST_F(VornRepositoryTest, ConnectionsStoreUnixSeconds) {
  VornConnection c = NewConnection();
  EXPECT_GT(c.ID, 0);
  EXPECT_EQ(c.Status, "active");
  EXPECT_EQ(c.CreatedAt.Unix(), kVornT0);
  EXPECT_EQ(StoredInt("SELECT created_at FROM vorn_connections WHERE id = ?", c.ID), kVornT0);
  EXPECT_EQ(StoredInt("SELECT access_expires_at FROM vorn_connections WHERE id = ?", c.ID),
            kVornT0 + 3600);
  // A connection that has never been used stores 0, which reads back as the zero time and not as
  // 1970.
  EXPECT_EQ(StoredInt("SELECT last_used_at FROM vorn_connections WHERE id = ?", c.ID), 0);

  RZ_ASSERT_OK_AND_ASSIGN(auto stored, repo_->GetVornConnection(c.ID));
  // Compares whole records, so creation must leave in c exactly what a later read returns.
  EXPECT_EQ(stored, c);
  EXPECT_TRUE(stored.LastUsedAt.IsZero());
  EXPECT_EQ(stored.AccessToken, "enc:access");

  // Unlike a missing OAuth client, a missing connection is an error, with its own check for
  // callers.
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, repo_->GetVornConnection(c.ID + 100));
  EXPECT_EQ(err.message(), "vorn connection not found");
  EXPECT_TRUE(IsVornConnectionNotFound(err));
}

TEST_F(VornRepositoryTest, ListOrdersByLastUseThenCreation) {
  VornConnection a = NewConnection("a.example");
  now_ += 10;
  VornConnection b = NewConnection("b.example");
  VornConnection c = NewConnection("c.example");
  now_ += 10;
  RZ_ASSERT_OK(repo_->TouchVornConnection(a.ID));
  RZ_ASSERT_OK_AND_ASSIGN(auto list, repo_->ListVornConnections());
  // a was touched at +20 and leads. b and c were never used and were both created at +10, so the
  // tie falls to the later id, which puts c before b.
  EXPECT_THAT(FieldOf(list, &VornConnection::ID), ElementsAre(a.ID, c.ID, b.ID));
  RZ_ASSERT_OK_AND_ASSIGN(auto count, repo_->CountVornConnections());
  EXPECT_EQ(count, 3);
  // All three connections share client-1, so the count of 1 shows that the host is matched as
  // well.
  RZ_ASSERT_OK_AND_ASSIGN(auto for_client, repo_->CountVornConnectionsForClient("b.example", "client-1"));
  EXPECT_EQ(for_client, 1);
}

TEST_F(VornRepositoryTest, OAuthClientUpsertTakesEveryColumn) {
  RZ_ASSERT_OK_AND_ASSIGN(auto none, repo_->GetVornOAuthClient("vorn.example", "desktop"));
  // No registered client yet is a normal state, so it gives an empty optional and no error.
  EXPECT_FALSE(none.has_value());

  VornOAuthClient client;
  client.Host = "vorn.example";
  client.RedirectKey = "desktop";
  client.RedirectURI = "http://127.0.0.1/cb";
  client.ClientID = "first";
  client.Issuer = "iss";
  client.Resource = "res";
  client.AuthorizationEndpoint = "auth";
  client.TokenEndpoint = "token";
  RZ_ASSERT_OK(repo_->SaveVornOAuthClient(client));
  // CreatedAt was not set, so saving fills it from the clock and writes it back into the record.
  EXPECT_EQ(client.CreatedAt.Unix(), kVornT0);
  const std::int64_t first_id = client.ID;
  EXPECT_GT(first_id, 0);

  client.ClientID = "second";
  // A time that is set is kept, even one 500 seconds earlier, and it replaces the stored one.
  client.CreatedAt = base::Unix(kVornT0 - 500);
  RZ_ASSERT_OK(repo_->SaveVornOAuthClient(client));
  // Host and redirect key identify the row. Saving the pair again updates it in place, so the id
  // stays and the count remains 1.
  EXPECT_EQ(client.ID, first_id);
  RZ_ASSERT_OK_AND_ASSIGN(auto stored, repo_->GetVornOAuthClient("vorn.example", "desktop"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->ClientID, "second");
  EXPECT_EQ(stored->CreatedAt.Unix(), kVornT0 - 500);
  EXPECT_EQ(StoredInt("SELECT COUNT(*) FROM vorn_oauth_clients"), 1);

  RZ_ASSERT_OK(repo_->DeleteVornOAuthClient("vorn.example", "desktop"));
  RZ_ASSERT_OK_AND_ASSIGN(auto gone, repo_->GetVornOAuthClient("vorn.example", "desktop"));
  EXPECT_FALSE(gone.has_value());
}

// Each step acts on the lease left by the steps before it.
TEST_F(VornRepositoryTest, LeaseTable) {
  const std::int64_t id = NewConnection().ID;
  struct Step {
    std::int64_t at;  // seconds after kVornT0
    std::string owner;
    bool acquired;
    std::int64_t until;  // stored lease end afterwards
  };
  // A grant stores now plus 30 seconds: A's renewal at +30 gives +60, and B's grant at +61 gives
  // +91. Someone else's lease can be taken only once its end is strictly before now, while the
  // holder may renew at any step. A refused attempt leaves the stored end as it was.
  const std::vector<Step> steps = {
      {0, "A", true, kVornT0 + 30},    // free
      {10, "B", false, kVornT0 + 30},  // held by A
      {30, "B", false, kVornT0 + 30},  // A's end equals now: still held
      {30, "A", true, kVornT0 + 60},   // the holder extends it
      {59, "B", false, kVornT0 + 60},  // the extension holds
      {61, "B", true, kVornT0 + 91},   // A's end lies before now
  };
  for (const Step& s : steps) {
    now_ = kVornT0 + s.at;
    RZ_ASSERT_OK_AND_ASSIGN(bool acquired, repo_->AcquireVornRefreshLease(id, s.owner, seconds(30)));
    EXPECT_EQ(acquired, s.acquired) << s.owner << " at +" << s.at;
    EXPECT_EQ(StoredInt("SELECT refresh_lease_until FROM vorn_connections WHERE id = ?", id), s.until)
        << s.owner << " at +" << s.at;
  }
  EXPECT_EQ(LeaseOwner(id), "B");
  // An unknown connection gives false without an error, the same answer as a lease held by another
  // owner.
  RZ_ASSERT_OK_AND_ASSIGN(bool missing, repo_->AcquireVornRefreshLease(id + 9, "A", seconds(30)));
  EXPECT_FALSE(missing);

  // Only the holder releases it.
  RZ_ASSERT_OK(repo_->ReleaseVornRefreshLease(id, "A"));
  EXPECT_EQ(LeaseOwner(id), "B");
  RZ_ASSERT_OK(repo_->ReleaseVornRefreshLease(id, "B"));
  EXPECT_EQ(LeaseOwner(id), "");
  // Releasing resets the end along with the owner, which is the state of a free lease.
  EXPECT_EQ(StoredInt("SELECT refresh_lease_until FROM vorn_connections WHERE id = ?", id), 0);
}

TEST_F(VornRepositoryTest, TwoHandlesOnOneFileNeverBothWinTheLease) {
  const std::int64_t id = NewConnection().ID;
  // Two Database objects share nothing but the file, so the race has to be settled there, as
  // between two processes.
  auto other_db = OpenSecondHandle();
  ASSERT_NE(other_db, nullptr);
  VornRepository other(*other_db);
  // Both repositories read the same now_. It does not change while the threads run, so they need
  // no lock around it.
  other.SetClockForTesting([this] { return base::Unix(now_); });

  // Many rounds of two contenders racing for a free lease: exactly one wins each round.
  for (int round = 0; round < 20; ++round) {
    // Frees the lease before each round. The clock stands still, so otherwise the last winner
    // would just renew its own lease and nobody would race for a free one.
    RZ_ASSERT_OK(pool().Exec("UPDATE vorn_connections SET refresh_lease_owner = '', "
                             "refresh_lease_until = 0 WHERE id = ?",
                             id));
    std::atomic<int> winners{0};
    std::atomic<int> failures{0};
    auto contend = [&](VornRepository& r, const char* owner) {
      auto acquired = r.AcquireVornRefreshLease(id, owner, seconds(30));
      // An error is counted apart from a lost race, so a locked database cannot pass for a
      // contender that was properly refused.
      if (!acquired) failures++;
      else if (*acquired) winners++;
    };
    {
      // The jthreads join at the end of this block, so both counters are final before they are
      // checked.
      std::jthread a([&] { contend(*repo_, "owner-a"); });
      std::jthread b([&] { contend(other, "owner-b"); });
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(winners.load(), 1) << "round " << round;
  }
  RZ_EXPECT_OK(other_db->Close());
}

TEST_F(VornRepositoryTest, UpdateTokensClearsOnlyTheCallersLease) {
  const std::int64_t id = NewConnection().ID;
  RZ_ASSERT_OK_AND_ASSIGN(bool a_holds, repo_->AcquireVornRefreshLease(id, "A", seconds(30)));
  ASSERT_TRUE(a_holds);
  RZ_ASSERT_OK(repo_->SetVornConnectionStatus(id, "active", "", false));  // clears any lease
  EXPECT_EQ(LeaseOwner(id), "");
  // Taken again because the status change above freed it; the rest of the test needs A as the
  // holder.
  RZ_ASSERT_OK_AND_ASSIGN(a_holds, repo_->AcquireVornRefreshLease(id, "A", seconds(30)));

  now_ += 5;
  // The owner argument does not guard the token write: B's tokens are stored although A holds the
  // lease, and only the lease is left alone. The zero time replaces the old expiry, unlike the
  // empty scopes.
  RZ_ASSERT_OK(repo_->UpdateVornTokens(id, "enc:a2", "enc:r2", base::Time(), "", "B"));
  EXPECT_EQ(LeaseOwner(id), "A");
  RZ_ASSERT_OK_AND_ASSIGN(auto stored, repo_->GetVornConnection(id));
  EXPECT_EQ(stored.AccessToken, "enc:a2");
  EXPECT_EQ(stored.Scopes, "read write");  // empty scopes keep the stored ones
  EXPECT_TRUE(stored.AccessExpiresAt.IsZero());
  EXPECT_EQ(stored.UpdatedAt.Unix(), kVornT0 + 5);

  // An update by the holder stores the tokens and frees the lease in one call, so no separate
  // release is needed.
  RZ_ASSERT_OK(repo_->UpdateVornTokens(id, "enc:a3", "enc:r3", base::Unix(kVornT0 + 99), "all", "A"));
  EXPECT_EQ(LeaseOwner(id), "");
  RZ_ASSERT_OK_AND_ASSIGN(stored, repo_->GetVornConnection(id));
  EXPECT_EQ(stored.Scopes, "all");
  EXPECT_EQ(stored.AccessExpiresAt.Unix(), kVornT0 + 99);

  // An unknown id is an error here, so new tokens cannot be lost without the caller noticing.
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, repo_->UpdateVornTokens(id + 7, "x", "y", base::Time(), "", "A"));
  EXPECT_TRUE(IsVornConnectionNotFound(err));
  EXPECT_EQ(err.message(), "vorn connection not found");
}

TEST_F(VornRepositoryTest, NeedsReauthWipesTokensAndLease) {
  const std::int64_t id = NewConnection().ID;
  RZ_ASSERT_OK_AND_ASSIGN(bool held, repo_->AcquireVornRefreshLease(id, "A", seconds(30)));
  ASSERT_TRUE(held);
  // The last argument asks for both tokens and the expiry to be wiped. The lease is freed as well,
  // as it was in the test above with false.
  RZ_ASSERT_OK(repo_->SetVornConnectionStatus(id, "needs_reauth", "token revoked", true));
  RZ_ASSERT_OK_AND_ASSIGN(auto stored, repo_->GetVornConnection(id));
  EXPECT_EQ(stored.Status, "needs_reauth");
  EXPECT_EQ(stored.StatusMessage, "token revoked");
  EXPECT_EQ(stored.AccessToken, "");
  EXPECT_EQ(stored.RefreshToken, "");
  EXPECT_TRUE(stored.AccessExpiresAt.IsZero());
  EXPECT_EQ(LeaseOwner(id), "");
  // A status change for an unknown id succeeds, while UpdateVornTokens reports one as not found.
  RZ_EXPECT_OK(repo_->SetVornConnectionStatus(id + 50, "revoked", "", true));  // missing id

  // Re-authorisation brings it back and keeps the workspace fields.
  RZ_ASSERT_OK(repo_->UpdateVornConnectionInfo(id, "Team", "", ""));
  // Copied from a read made before the workspace name was set, so it does not carry Team. That the
  // name survives below shows that replacing the credentials leaves the workspace columns alone.
  VornConnection fresh = stored;
  fresh.AccessToken = "enc:new";
  fresh.ClientID = "client-2";
  RZ_ASSERT_OK(repo_->ReplaceVornConnectionAuth(fresh));
  RZ_ASSERT_OK_AND_ASSIGN(stored, repo_->GetVornConnection(id));
  // The record passed in still said needs_reauth and token revoked, so the call sets the status
  // and message itself and does not take them from the record.
  EXPECT_EQ(stored.Status, "active");
  EXPECT_EQ(stored.StatusMessage, "");
  EXPECT_EQ(stored.ClientID, "client-2");
  EXPECT_EQ(stored.WorkspaceName, "Team");
  fresh.ID += 40;
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, repo_->ReplaceVornConnectionAuth(fresh));
  EXPECT_TRUE(IsVornConnectionNotFound(err));
}

TEST_F(VornRepositoryTest, InfoWithEmptyValuesOnlyMovesUpdatedAt) {
  const std::int64_t id = NewConnection().ID;
  RZ_ASSERT_OK(repo_->UpdateVornConnectionInfo(id, "Team", "team-app", "Team App"));
  now_ += 60;
  // An empty text means keep the stored value, so this call cannot be used to blank a name.
  // UpdatedAt still moves to +60.
  RZ_ASSERT_OK(repo_->UpdateVornConnectionInfo(id, "", "", ""));
  RZ_ASSERT_OK_AND_ASSIGN(auto stored, repo_->GetVornConnection(id));
  EXPECT_EQ(stored.WorkspaceName, "Team");
  EXPECT_EQ(stored.AppSubdomain, "team-app");
  EXPECT_EQ(stored.AppName, "Team App");
  EXPECT_EQ(stored.UpdatedAt.Unix(), kVornT0 + 60);
}

TEST_F(VornRepositoryTest, BindingsAndTheirRemovalWithTheConnection) {
  const std::int64_t first = NewConnection("a.example").ID;
  const std::int64_t second = NewConnection("b.example").ID;
  // An unbound session gives 0 and no error. Connection ids start above 0, so 0 cannot be mistaken
  // for one.
  RZ_ASSERT_OK_AND_ASSIGN(auto unbound, repo_->GetVornSessionBinding("s1"));
  EXPECT_EQ(unbound, 0);

  RZ_ASSERT_OK(repo_->BindVornSession("s1", first));
  // A session has one binding at a time, so this moves s1 from first to second. A connection may
  // serve several sessions.
  RZ_ASSERT_OK(repo_->BindVornSession("s1", second));
  RZ_ASSERT_OK(repo_->BindVornSession("s2", first));
  RZ_ASSERT_OK_AND_ASSIGN(auto bound, repo_->GetVornSessionBinding("s1"));
  EXPECT_EQ(bound, second);
  RZ_ASSERT_OK_AND_ASSIGN(auto map, repo_->ListVornSessionBindings());
  EXPECT_EQ(map, (std::map<std::string, std::int64_t>{{"s1", second}, {"s2", first}}));

  // Takes along the bindings that point at it now: s2 goes, while s1 stays because it had already
  // moved to second.
  RZ_ASSERT_OK(repo_->DeleteVornConnection(first));
  RZ_ASSERT_OK_AND_ASSIGN(map, repo_->ListVornSessionBindings());
  EXPECT_EQ(map, (std::map<std::string, std::int64_t>{{"s1", second}}));
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, repo_->GetVornConnection(first));
  EXPECT_TRUE(IsVornConnectionNotFound(err));

  RZ_ASSERT_OK(repo_->UnbindVornSession("s1"));
  RZ_ASSERT_OK_AND_ASSIGN(bound, repo_->GetVornSessionBinding("s1"));
  EXPECT_EQ(bound, 0);
}

TEST_F(VornRepositoryTest, ConnectorSwitchOfSessions) {
  AddSession("s1");
  AddSession("s2");
  ConnectorRepository connectors(*db_);
  // Switched on through ConnectorRepository and read through the vorn repository, so both must
  // agree on the stored form.
  RZ_ASSERT_OK(connectors.EnableSessionConnector("s1", "vorn"));
  RZ_ASSERT_OK(connectors.EnableSessionConnector("s2", "vorn"));
  RZ_ASSERT_OK(connectors.EnableSessionConnector("s2", "github"));
  RZ_ASSERT_OK_AND_ASSIGN(bool on, repo_->SessionHasConnectorEnabled("s1", "vorn"));
  EXPECT_TRUE(on);
  RZ_ASSERT_OK_AND_ASSIGN(on, repo_->SessionHasConnectorEnabled("s1", "github"));
  EXPECT_FALSE(on);
  // s2 has two connectors enabled but is listed once. The order is not part of the check.
  RZ_ASSERT_OK_AND_ASSIGN(auto sessions, repo_->SessionsWithConnectorEnabled("vorn"));
  EXPECT_THAT(sessions, UnorderedElementsAre("s1", "s2"));
}

TEST_F(VornRepositoryTest, ConnectorMarkerRow) {
  // Counts every vorn row, with or without a key, so it cannot tell a marker from a legacy key
  // row.
  auto marker_count = [&] {
    return StoredInt("SELECT COUNT(*) FROM user_connections WHERE connector_slug = 'vorn'");
  };
  RZ_ASSERT_OK(repo_->EnsureVornConnectorMarker());
  // Ensuring twice must leave one row, so callers may repeat it freely.
  RZ_ASSERT_OK(repo_->EnsureVornConnectorMarker());
  EXPECT_EQ(marker_count(), 1);
  ConnectorRepository connectors(*db_);
  // Read as an ordinary connector connection, the marker has no API key, and its configuration
  // says that OAuth is used.
  RZ_ASSERT_OK_AND_ASSIGN(auto marker, connectors.GetConnectionBySlug("vorn"));
  ASSERT_TRUE(marker.has_value());
  EXPECT_FALSE(marker->APIKey.has_value());
  EXPECT_EQ(marker->ExtraConfig, R"({"mode":"oauth"})");
  EXPECT_EQ(marker->Status, "active");
  EXPECT_EQ(marker->StatusMessage, "Connected with OAuth");

  // Kept while a vorn connection exists, removed once none does.
  const std::int64_t id = NewConnection().ID;
  // With a connection left the call succeeds and does nothing, so it can follow any deletion
  // without a check beforehand.
  RZ_ASSERT_OK(repo_->RemoveVornConnectorMarkerIfUnused());
  EXPECT_EQ(marker_count(), 1);
  RZ_ASSERT_OK(repo_->DeleteVornConnection(id));
  RZ_ASSERT_OK(repo_->RemoveVornConnectorMarkerIfUnused());
  EXPECT_EQ(marker_count(), 0);

  // A legacy key row is never replaced by Ensure nor removed, until it is cleared.
  UserConnection legacy;
  legacy.ConnectorSlug = "vorn";
  // The stored key is what sets this row apart from a marker. No vorn connection is left at this
  // point, so only the key can keep the row from being removed below.
  legacy.APIKey = "enc:legacy";
  legacy.Status = "error";
  RZ_ASSERT_OK(connectors.SaveConnection(legacy));
  RZ_ASSERT_OK(repo_->EnsureVornConnectorMarker());
  RZ_ASSERT_OK(repo_->RemoveVornConnectorMarkerIfUnused());
  EXPECT_EQ(StoredText("SELECT api_key FROM user_connections WHERE connector_slug = 'vorn'"),
            "enc:legacy");
  // Clearing keeps the row and turns it into a marker: the key goes, and the error status gives
  // way to active with the OAuth message.
  RZ_ASSERT_OK(repo_->ClearLegacyVornKey());
  RZ_ASSERT_OK_AND_ASSIGN(marker, connectors.GetConnectionBySlug("vorn"));
  ASSERT_TRUE(marker.has_value());
  EXPECT_FALSE(marker->APIKey.has_value());
  EXPECT_EQ(marker->Status, "active");
  EXPECT_EQ(marker->StatusMessage, "Connected with OAuth");
}

}  // namespace
}  // namespace rezaza::database::testing
