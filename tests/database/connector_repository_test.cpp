// The connector repository over a migrated file: the catalogue, one connection per
// connector, and which connectors a session gets.
#include "database/connector_repository.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_codec.h"
#include "base/time_text.h"
#include "store_fixture.h"

namespace rezaza::database::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Works on the database that StoreTest prepares, with a new repository over it for each test.
// Connect stores rows through SaveConnection, while raw SQL through pool() sets up states the
// tests do not reach through the repository.
class ConnectorRepositoryTest : public StoreTest {
 protected:
  void SetUp() override {
    // The base class has to run first, because the repository is built from *db_ on the next line.
    StoreTest::SetUp();
    repo_ = std::make_unique<ConnectorRepository>(*db_);
  }

  // SaveConnection writes the row's id into the object it is given, so the returned copy can be
  // used for lookups by id. The check does not stop the test, since gtest's fatal assertions need
  // a function returning void.
  UserConnection Connect(const std::string& slug, const std::string& status = "active") {
    UserConnection c;
    c.ConnectorSlug = slug;
    c.APIKey = "enc:sealed-" + slug;
    c.Status = status;
    EXPECT_TRUE(repo_->SaveConnection(c).ok());
    return c;
  }

  std::unique_ptr<ConnectorRepository> repo_;
};

TEST_F(ConnectorRepositoryTest, CatalogueListsActiveDefinitionsInSortOrder) {
  // Switching one definition off gives the catalogue something to leave out.
  RZ_ASSERT_OK(pool().Exec("UPDATE connector_definitions SET is_active = 0 WHERE slug = 'github'"));
  RZ_ASSERT_OK_AND_ASSIGN(auto all, repo_->GetAllConnectorDefinitions());
  // Without this check an empty catalogue would pass, as the loop below would never run.
  ASSERT_FALSE(all.empty());
  for (std::size_t i = 1; i < all.size(); ++i) {
    // Neighbours may share a SortOrder, so only a decrease counts as a wrong order.
    EXPECT_LE(all[i - 1].SortOrder, all[i].SortOrder) << all[i].Slug;
    EXPECT_NE(all[i].Slug, "github");
  }
  // An inactive definition is still found by slug.
  RZ_ASSERT_OK_AND_ASSIGN(auto github, repo_->GetConnectorDefinition("github"));
  EXPECT_FALSE(github.IsActive);
  EXPECT_EQ(github.Name, "GitHub");

  // An unknown slug is an error that names the slug, not an empty result.
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, repo_->GetConnectorDefinition("nope"));
  EXPECT_EQ(err.message(), "connector not found: nope");
}

TEST_F(ConnectorRepositoryTest, SavingTwiceKeepsOneRowItsIdAndCreationTime) {
  UserConnection first = Connect("github");
  ASSERT_GT(first.ID, 0);
  // Both saves happen within moments, so a rewritten creation time could look the same as a kept
  // one. A date in 2020 makes the difference visible, and last_used_at gets a value that the
  // second save does not carry.
  RZ_ASSERT_OK(pool().Exec("UPDATE user_connections SET created_at = '2020-01-02 03:04:05', "
                           "last_used_at = '2021-01-01 00:00:00' WHERE id = ?",
                           first.ID));

  // No ID and no API key are set here: the slug alone has to lead to the existing row, whose id is
  // then written back into this object.
  UserConnection again;
  again.ConnectorSlug = "github";
  again.Status = "error";
  again.StatusMessage = "bad key";
  RZ_ASSERT_OK(repo_->SaveConnection(again));
  EXPECT_EQ(again.ID, first.ID);
  EXPECT_EQ(StoredInt("SELECT COUNT(*) FROM user_connections WHERE connector_slug = 'github'"), 1);

  RZ_ASSERT_OK_AND_ASSIGN(auto stored, repo_->GetConnection(first.ID));
  EXPECT_EQ(stored.Status, "error");
  EXPECT_EQ(stored.StatusMessage, "bad key");
  EXPECT_FALSE(stored.APIKey.has_value());  // an absent field becomes NULL
  // The text written above has no zone; it is read as UTC, hence the +00:00.
  EXPECT_EQ(base::FormatStoredTime(stored.CreatedAt), "2020-01-02 03:04:05+00:00");
  // The second save had no LastUsedAt, yet the old value survives, unlike the API key, which was
  // cleared.
  ASSERT_TRUE(stored.LastUsedAt.has_value());
  // Name and icon were not set before saving; they are filled in on reading from the connector's
  // definition.
  EXPECT_EQ(stored.ConnectorName, "GitHub");
  EXPECT_FALSE(stored.ConnectorIcon.empty());
}

// The two lookups treat absence differently: by slug the call succeeds with an empty optional, by
// id it fails with an error naming the id.
TEST_F(ConnectorRepositoryTest, MissingConnections) {
  RZ_ASSERT_OK_AND_ASSIGN(auto none, repo_->GetConnectionBySlug("github"));
  EXPECT_FALSE(none.has_value());
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, repo_->GetConnection(4242));
  EXPECT_EQ(err.message(), "connection not found: 4242");
}

TEST_F(ConnectorRepositoryTest, ConnectionJsonLeavesOutAbsentFields) {
  UserConnection c = Connect("slack");
  RZ_ASSERT_OK_AND_ASSIGN(auto stored, repo_->GetConnectionBySlug("slack"));
  ASSERT_TRUE(stored.has_value());
  // The conversion to JSON is implicit. Connect set neither the extra configuration nor a last
  // use, so both keys must be missing rather than null.
  base::json::Value j = *stored;
  EXPECT_EQ(j["id"], c.ID);
  EXPECT_EQ(j["api_key"], "enc:sealed-slack");
  EXPECT_FALSE(j.contains("extra_config"));
  EXPECT_FALSE(j.contains("last_used_at"));
  EXPECT_EQ(j["connector_name"], "Slack");
}

TEST_F(ConnectorRepositoryTest, OnlyActiveConnectionsReachASession) {
  AddSession("s1");
  AddSession("s2");
  Connect("github");
  Connect("slack", "error");
  Connect("linear");

  RZ_ASSERT_OK_AND_ASSIGN(auto all_added, repo_->EnableAllActiveConnectors("s1"));
  // Of the three connections, github and linear are active and slack is in error, so two are
  // switched on.
  EXPECT_EQ(all_added, 2);
  RZ_ASSERT_OK_AND_ASSIGN(auto again, repo_->EnableAllActiveConnectors("s1"));
  // The result counts newly enabled connectors, so repeating the call adds none.
  EXPECT_EQ(again, 0);

  RZ_ASSERT_OK_AND_ASSIGN(auto specific,
                          repo_->EnableSpecificConnectors("s2", {"slack", "github", "github", "stripe"}));
  EXPECT_EQ(specific, 1);  // slack errored, stripe unconnected, github counted once
  RZ_ASSERT_OK_AND_ASSIGN(auto s2_slugs, repo_->GetSessionConnectorSlugs("s2"));
  EXPECT_THAT(s2_slugs, ElementsAre("github"));
  RZ_ASSERT_OK_AND_ASSIGN(auto empty_list, repo_->EnableSpecificConnectors("s2", {}));
  // An empty list enables nothing; it does not stand for all connectors.
  EXPECT_EQ(empty_list, 0);

  // Switched on by hand, the errored connection is still not handed to the session.
  RZ_ASSERT_OK(repo_->EnableSessionConnector("s1", "slack"));
  // Enabling the same pair a second time has to succeed as well.
  RZ_ASSERT_OK(repo_->EnableSessionConnector("s1", "slack"));
  RZ_ASSERT_OK_AND_ASSIGN(auto s1_connections, repo_->GetSessionConnections("s1"));
  // Session s1 now has three switches on: github, linear and slack. The connection's status is
  // applied on reading, which leaves two.
  EXPECT_THAT(FieldOf(s1_connections, &UserConnection::ConnectorSlug),
              ::testing::UnorderedElementsAre("github", "linear"));
}

// The switch belongs to the session and the connector slug, not to the connection row. Deleting
// the row therefore keeps the slug enabled but leaves no connection to hand out.
TEST_F(ConnectorRepositoryTest, DeletedConnectionLeavesTheSessionSwitchOn) {
  AddSession("s1");
  Connect("github");
  RZ_ASSERT_OK(repo_->EnableSessionConnector("s1", "github"));
  RZ_ASSERT_OK(repo_->DeleteConnectionBySlug("github"));

  RZ_ASSERT_OK_AND_ASSIGN(auto slugs, repo_->GetSessionConnectorSlugs("s1"));
  EXPECT_THAT(slugs, ElementsAre("github"));
  RZ_ASSERT_OK_AND_ASSIGN(auto connections, repo_->GetSessionConnections("s1"));
  EXPECT_THAT(connections, IsEmpty());

  RZ_ASSERT_OK_AND_ASSIGN(auto statuses, repo_->GetSessionConnectorsWithStatus("s1"));
  // Records that github was met, since the checks in the loop would be skipped silently if it were
  // missing from the list.
  bool seen = false;
  for (const SessionConnectorStatus& s : statuses) {
    if (s.Slug != "github") continue;
    seen = true;
    EXPECT_TRUE(s.IsEnabled);
    EXPECT_FALSE(s.IsConnected);
    base::json::Value j = s;
    EXPECT_FALSE(j.contains("connection_status"));
    EXPECT_EQ(j.begin().key(), "bg_class");  // a map: keys in order
  }
  EXPECT_TRUE(seen);
}

TEST_F(ConnectorRepositoryTest, StatusShowsConnectionStatusAndSessionSwitches) {
  AddSession("s1");
  Connect("slack", "error");
  Connect("github");
  RZ_ASSERT_OK(repo_->EnableSessionConnector("s1", "github"));
  RZ_ASSERT_OK_AND_ASSIGN(auto statuses, repo_->GetSessionConnectorsWithStatus("s1"));
  for (const SessionConnectorStatus& s : statuses) {
    if (s.Slug == "github") {
      EXPECT_TRUE(s.IsEnabled && s.IsConnected);
      EXPECT_EQ(s.ConnectionStatus, "active");
    } else if (s.Slug == "slack") {
      EXPECT_FALSE(s.IsEnabled);
      EXPECT_EQ(s.ConnectionStatus, "error");
    } else {
      // The list also holds connectors with neither a connection nor a switch, and both flags must
      // be false for them.
      EXPECT_FALSE(s.IsEnabled || s.IsConnected) << s.Slug;
    }
  }
  RZ_ASSERT_OK(repo_->DisableSessionConnector("s1", "github"));
  // With github switched off again, slack is the one switch left on, so the clearing below has a
  // row to remove.
  RZ_ASSERT_OK(repo_->EnableSessionConnector("s1", "slack"));
  RZ_ASSERT_OK(repo_->ClearSessionConnectors("s1"));
  RZ_ASSERT_OK_AND_ASSIGN(auto after, repo_->GetSessionConnectorSlugs("s1"));
  EXPECT_THAT(after, IsEmpty());
}

TEST_F(ConnectorRepositoryTest, EnablingForAnUnknownSessionNamesBoth) {
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, repo_->EnableSessionConnector("ghost", "github"));
  // Only the start of the message is compared, because the underlying cause follows it.
  EXPECT_THAT(err.message(),
              ::testing::StartsWith("failed to enable connector github for session ghost: "));
}

TEST_F(ConnectorRepositoryTest, LastUsedIsStamped) {
  UserConnection c = Connect("github");
  // A newly saved connection has no last use, so the value read back comes from this call.
  RZ_ASSERT_OK(repo_->UpdateConnectionLastUsed(c.ID));
  RZ_ASSERT_OK_AND_ASSIGN(auto stored, repo_->GetConnection(c.ID));
  EXPECT_TRUE(stored.LastUsedAt.has_value());
  RZ_ASSERT_OK(repo_->DeleteConnection(c.ID));
  RZ_ASSERT_OK_AND_ASSIGN(auto all, repo_->GetAllConnections());
  EXPECT_THAT(all, IsEmpty());
}

}  // namespace
}  // namespace rezaza::database::testing
