// The handover repository over a migrated file: hashed tokens, the one-winner claim (also
// across two handles on one file), consumption, and expiry kept in UTC.
#include "database/handover_repository.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time_text.h"
#include "database/hash_token.h"
#include "database/sql/sql_error.h"
#include "store_fixture.h"

namespace rezaza::database::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::StartsWith;
using std::chrono::minutes;
using std::chrono::seconds;

// Handovers refer to agent sessions, so the source "src" and the receiver "dst" exist before each
// test. Tests pass plain tokens to the repository, but raw SQL has to look for HashToken of the
// token, as that is what the table holds.
class HandoverRepositoryTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    repo_ = std::make_unique<HandoverRepository>(*db_);
    AddSession("src");
    AddSession("dst");
  }

  void Create(const std::string& token, base::Time expires, std::string data = R"({"ctx":1})") {
    AgentHandover h;
    h.HandoverToken = token;
    h.SourceSessionID = "src";
    h.HandoverData = std::move(data);
    h.ExpiresAt = expires;
    RZ_ASSERT_OK(repo_->CreateHandover(h));
  }

  // Far enough ahead that the handover does not expire during a test.
  static base::Time InAnHour() { return base::Time::Now().Add(std::chrono::hours(1)); }

  std::unique_ptr<HandoverRepository> repo_;
};

TEST_F(HandoverRepositoryTest, TokenIsStoredOnlyAsItsHash) {
  Create("secret-token-T", InAnHour());
  const auto stored = StoredText("SELECT handover_token FROM agent_handovers");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, HashToken("secret-token-T"));
  EXPECT_EQ(stored->size(), 64u);
  // The plain token must not turn up inside the handover data either.
  EXPECT_EQ(StoredInt("SELECT COUNT(*) FROM agent_handovers WHERE handover_token LIKE "
                      "'%secret-token-T%' OR handover_data LIKE '%secret-token-T%'"),
            0);

  RZ_ASSERT_OK_AND_ASSIGN(auto found, repo_->GetHandoverByToken("secret-token-T"));
  // The stored hash cannot be turned back, so a lookup returns the token that the caller passed
  // in.
  EXPECT_EQ(found.HandoverToken, "secret-token-T");
  EXPECT_EQ(found.SourceSessionID, "src");
  EXPECT_EQ(found.HandoverNote, "");
  EXPECT_FALSE(found.ConsumedAt.has_value());
  EXPECT_FALSE(found.CreatedAt.IsZero());

  RZ_ASSERT_OK_AND_ASSIGN(auto listed, repo_->GetHandoversBySourceSession("src"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].HandoverToken, *stored);  // the list shows the hash

  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, repo_->GetHandoverByToken("other"));
  EXPECT_EQ(err.message(), "handover not found");
  // The error has its own wording but is still recognised as "no rows", which lets a caller tell a
  // missing handover from a failed query.
  EXPECT_TRUE(sql::IsNoRows(err));
}

TEST_F(HandoverRepositoryTest, ClaimSucceedsOnce) {
  Create("T", InAnHour());
  RZ_ASSERT_OK(repo_->ClaimHandover("T", ""));
  RZ_ASSERT_ERROR_AND_ASSIGN(auto second, repo_->ClaimHandover("T", "{}"));
  EXPECT_TRUE(IsHandoverAlreadyConsumed(second));
  EXPECT_EQ(second.message(), "handover already consumed");
  // Claiming an unknown token gives the same error as claiming a used one. ConsumeHandover,
  // further down, does report an unknown token as not found.
  RZ_ASSERT_ERROR_AND_ASSIGN(auto unknown, repo_->ClaimHandover("never-created", ""));
  EXPECT_TRUE(IsHandoverAlreadyConsumed(unknown));

  RZ_ASSERT_OK_AND_ASSIGN(auto claimed, repo_->GetHandoverByToken("T"));
  EXPECT_TRUE(claimed.ConsumedAt.has_value());
  EXPECT_EQ(claimed.HandoverData, R"({"ctx":1})");  // empty data keeps the stored data
  // Use has two steps: ClaimHandover stamps ConsumedAt, and ConsumeHandover records the receiving
  // session. IsHandoverConsumed turns true with the second step.
  RZ_ASSERT_OK_AND_ASSIGN(bool consumed, repo_->IsHandoverConsumed("T"));
  EXPECT_FALSE(consumed);  // claimed, but no consuming session yet

  RZ_ASSERT_OK(repo_->ConsumeHandover("T", "dst"));
  RZ_ASSERT_OK_AND_ASSIGN(consumed, repo_->IsHandoverConsumed("T"));
  EXPECT_TRUE(consumed);
  RZ_ASSERT_OK_AND_ASSIGN(auto done, repo_->GetHandoverByToken("T"));
  EXPECT_EQ(done.ConsumedBySession, "dst");

  RZ_ASSERT_ERROR_AND_ASSIGN(auto missing, repo_->ConsumeHandover("never-created", "dst"));
  EXPECT_EQ(missing.message(), "handover not found");
}

TEST_F(HandoverRepositoryTest, ClaimWithDataReplacesIt) {
  Create("T", InAnHour());
  // Data that is not empty takes the place of the stored data, as part of the claim itself.
  RZ_ASSERT_OK(repo_->ClaimHandover("T", R"({"ctx":2})"));
  RZ_ASSERT_OK_AND_ASSIGN(auto claimed, repo_->GetHandoverByToken("T"));
  EXPECT_EQ(claimed.HandoverData, R"({"ctx":2})");
}

TEST_F(HandoverRepositoryTest, TwoClaimersOnTwoHandlesOneWins) {
  // With a separate handle on the same file, the winner has to be decided in the database and not
  // by state inside one repository object.
  auto other_db = OpenSecondHandle();
  ASSERT_NE(other_db, nullptr);
  HandoverRepository other(*other_db);
  for (int round = 0; round < 20; ++round) {
    // Every round needs a new token, because one that was claimed cannot be won again. Repeating
    // gives the two threads more chances to overlap.
    const std::string token = "race-" + std::to_string(round);
    Create(token, InAnHour());
    std::atomic<int> wins{0};
    std::atomic<int> lost{0};
    auto claim = [&](HandoverRepository& r) {
      // Another error, such as a locked database, counts as neither win nor loss, so the checks
      // for exactly one of each would fail.
      auto st = r.ClaimHandover(token, "");
      if (st) wins++;
      else if (IsHandoverAlreadyConsumed(st.error())) lost++;
    };
    {
      // Both threads are joined at the end of this block, before the counters are read.
      std::jthread a([&] { claim(*repo_); });
      std::jthread b([&] { claim(other); });
    }
    EXPECT_EQ(wins.load(), 1) << token;
    EXPECT_EQ(lost.load(), 1) << token;
  }
  RZ_EXPECT_OK(other_db->Close());
}

TEST_F(HandoverRepositoryTest, ExpiryIsStoredInUtcWhateverTheLocalZone) {
  // One zone east and one west of UTC: a local text would move the expiry by hours.
  for (const char* zone : {"JST-9", "EST5"}) {
    SCOPED_TRACE(zone);
    // In POSIX zone strings the sign is reversed: JST-9 is nine hours ahead of UTC and EST5 five
    // hours behind.
    rezaza::testing::ScopedEnv tz("TZ", zone);
    // The second zone uses the same three tokens, so the rows of the first have to go.
    RZ_ASSERT_OK(pool().Exec("DELETE FROM agent_handovers"));
    // One shared instant lets the expiry read back later be compared with exactly the value that
    // was stored.
    const base::Time now = base::Time::Now();
    Create("expired", now.Add(-seconds(1)));
    // One minute is far less than either zone's offset, so mixing local time with UTC could make
    // this row look expired or the past ones look pending.
    Create("pending", now.Add(minutes(1)));
    Create("claimed", now.Add(-seconds(1)));
    RZ_ASSERT_OK(repo_->ClaimHandover("claimed", ""));

    EXPECT_THAT(StoredText("SELECT expires_at FROM agent_handovers WHERE handover_token = ?",
                           HashToken("pending"))
                    .value_or(""),
                EndsWith("+00:00"));
    RZ_ASSERT_OK_AND_ASSIGN(auto removed, repo_->CleanupExpiredHandovers());
    // Only "expired" goes: "pending" is not due yet, and "claimed" is past its expiry but kept
    // because it was claimed.
    EXPECT_EQ(removed, 1);
    EXPECT_FALSE(repo_->GetHandoverByToken("expired").ok());
    RZ_ASSERT_OK_AND_ASSIGN(auto pending, repo_->GetHandoverByToken("pending"));
    // Compared in whole seconds, so a fraction lost in the stored text would not matter.
    EXPECT_EQ(pending.ExpiresAt.Unix(), now.Add(minutes(1)).Unix());
    RZ_ASSERT_OK_AND_ASSIGN(bool expired, repo_->IsHandoverExpired("pending"));
    EXPECT_FALSE(expired);
    RZ_ASSERT_OK_AND_ASSIGN(expired, repo_->IsHandoverExpired("claimed"));
    EXPECT_TRUE(expired);
    RZ_ASSERT_OK_AND_ASSIGN(removed, repo_->CleanupExpiredHandovers());
    EXPECT_EQ(removed, 0);
  }
}

TEST_F(HandoverRepositoryTest, SessionDeletionRemovesOrClearsReferences) {
  AddSession("other-src");
  AgentHandover h;
  h.HandoverToken = "T";
  h.SourceSessionID = "src";
  h.TargetSessionID = "dst";
  h.HandoverData = "{}";
  h.HandoverNote = "note";
  h.ExpiresAt = InAnHour();
  RZ_ASSERT_OK(repo_->CreateHandover(h));
  // The object is reused, so U also keeps "dst" as its target and, once consumed, refers to that
  // session twice.
  h.HandoverToken = "U";
  h.SourceSessionID = "other-src";
  RZ_ASSERT_OK(repo_->CreateHandover(h));
  RZ_ASSERT_OK(repo_->ConsumeHandover("U", "dst"));

  // Deleting the receiving session clears both references in U but keeps the handover and its
  // note.
  RZ_ASSERT_OK(pool().Exec("DELETE FROM agent_sessions WHERE id = 'dst'"));
  RZ_ASSERT_OK_AND_ASSIGN(auto u, repo_->GetHandoverByToken("U"));
  EXPECT_FALSE(u.TargetSessionID.has_value());
  EXPECT_FALSE(u.ConsumedBySession.has_value());
  EXPECT_EQ(u.HandoverNote, "note");
  // Deleting the source session, in contrast, removes the handover with it.
  RZ_ASSERT_OK(pool().Exec("DELETE FROM agent_sessions WHERE id = 'src'"));
  EXPECT_FALSE(repo_->GetHandoverByToken("T").ok());

  h.HandoverToken = "V";
  h.SourceSessionID = "ghost";
  // The session "dst" is gone by now. Without this reset the target could cause the failure
  // instead of the unknown source.
  h.TargetSessionID.reset();
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, repo_->CreateHandover(h));
  EXPECT_THAT(err.message(), StartsWith("failed to create handover: "));
}

}  // namespace
}  // namespace rezaza::database::testing
