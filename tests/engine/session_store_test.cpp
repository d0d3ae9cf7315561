// The SQLite session store against a real, migrated database file.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/session_test_support.h"

namespace rezaza::server::agents {
namespace {

using testing::SessionDbTest;

// Fixture over the migrated database that adds two read helpers. Tests write through store_ and
// read back through it, and they use pool() for raw SQL where a state has to be forced or where
// the store's records can't show what a column holds.
class SessionStoreTest : public SessionDbTest {
 protected:
  // Matches on sequence and role together, because one session may hold an assistant row and a
  // user row with the same sequence. It searches only the first 100 messages. When nothing
  // matches, it records a non-fatal failure and returns an empty record, so the caller's own
  // expectations still run.
  MessageRecord Stored(const std::string& session, std::int64_t seq, std::string_view role) {
    auto page = store_->GetMessages(session, 100, 0);
    EXPECT_TRUE(page.ok()) << page.error().message();
    for (auto& r : page->first) {
      if (r.Sequence == seq && r.Role == role) return r;
    }
    ADD_FAILURE() << "no message " << seq << " " << role;
    return {};
  }
  // Keeps the order of the page, so comparing the result checks the sort order as well as which
  // rows came back.
  std::vector<std::int64_t> Sequences(const std::vector<MessageRecord>& page) {
    std::vector<std::int64_t> out;
    for (const auto& r : page) out.push_back(r.Sequence);
    return out;
  }
};

// Saving one session, sequence and role again merges into the existing row, column by column,
// instead of adding a row or replacing it.
TEST_F(SessionStoreTest, RepeatedWriteOfOneMessageKeepsLongestTextAndLargestTokens) {
  const std::string s = AddSession();
  auto first = Message(s, 5, "assistant", "hello");
  first.TokensUsed = 50;
  first.ToolUses = R"([{"id":"t1","input":{},"name":"Read"}])";
  RZ_ASSERT_OK(store_->SaveMessage(first));

  // The longer text comes with fewer tokens, so the merged row must take its text from this write
  // and its tokens (50) from the first. A merge that picked one whole record would fail.
  auto longer = Message(s, 5, "assistant", "hello world");
  longer.TokensUsed = 10;
  RZ_ASSERT_OK(store_->SaveMessage(longer));
  auto shorter = Message(s, 5, "assistant", "he");
  RZ_ASSERT_OK(store_->SaveMessage(shorter));

  MessageRecord got = Stored(s, 5, "assistant");
  EXPECT_EQ(got.Content, "hello world");
  EXPECT_EQ(got.TokensUsed, 50);
  EXPECT_EQ(got.ToolUses, first.ToolUses) << "a write without tool uses never clears them";
  EXPECT_EQ(got.ID, first.ID) << "the first row's id stays";

  // A user row may share the sequence; it is a row of its own.
  RZ_ASSERT_OK(store_->SaveMessage(Message(s, 5, "user", "question")));
  EXPECT_EQ(Stored(s, 5, "user").Content, "question");
  // Three assistant writes merged into one row, plus the user row, make two.
  RZ_ASSERT_OK_AND_ASSIGN(auto count, store_->GetMessageCount(s));
  EXPECT_EQ(count, 2);
}

// The cap depends on role and content: the same image text is cut at the image limit for a user
// but at the plain limit for an assistant.
TEST_F(SessionStoreTest, ContentCapsKeepWholeCharactersAndAppendTheNote) {
  const std::string s = AddSession();
  const std::string image = std::string(R"([{"type":"image"}])") + std::string(30 * 1024 * 1024, 'i');
  // A 4-byte character straddling the 100 KiB cut must not be split.
  const std::string straddling = std::string(kMessageContentLimit - 2, 'a') + "\xF0\x9F\x94\x80" + "tail";
  struct Case {
    std::string role, content;
    std::size_t kept;  // bytes kept before the note; npos: unchanged
  };
  // The third case is exactly at the limit and stays unchanged, so only longer text is cut. In the
  // fourth, the character fills the two bytes before the limit and the two after it, so the cut
  // moves back two bytes to where that character starts.
  const std::vector<Case> cases = {
      {"user", image, kImageMessageContentLimit},
      {"assistant", image, kMessageContentLimit},
      {"assistant", std::string(kMessageContentLimit, 'x'), std::string::npos},
      {"assistant", straddling, kMessageContentLimit - 2},
  };
  std::int64_t seq = 0;
  for (const auto& c : cases) {
    // Each case gets a sequence of its own. Three of them are assistant rows in one session, and
    // with a shared sequence they would merge into the longest text.
    RZ_ASSERT_OK(store_->SaveMessage(Message(s, ++seq, c.role, c.content)));
    const std::string got = Stored(s, seq, c.role).Content;
    if (c.kept == std::string::npos) {
      EXPECT_EQ(got, c.content) << seq;
    } else {
      // The note is added after the kept bytes, so a cut message may be stored slightly longer
      // than the limit itself.
      EXPECT_EQ(got.size(), c.kept + kTruncationSuffix.size()) << seq;
      EXPECT_EQ(got.substr(0, c.kept), c.content.substr(0, c.kept)) << seq;
      // Spelled out rather than taken from kTruncationSuffix, so a change to the constant's text
      // makes this test fail.
      EXPECT_TRUE(got.ends_with("\n\n[content truncated - exceeded size limit]")) << seq;
    }
  }
}

TEST_F(SessionStoreTest, AssistantRowsWithoutModelTakeTheSessionsAndOthersStayNull) {
  // The session's own model and the one in its options differ on purpose: the first expectation
  // below shows that the session's column wins when both are set.
  const std::string with_model = AddSession("idle", R"({"model":"opt-model"})", "row-model", "prov");
  // With an empty model on the session row, the model has to come from the options JSON.
  const std::string options_only = AddSession("idle", R"({"model":"opt-model"})", "", "prov");
  RZ_ASSERT_OK(store_->SaveMessage(Message(with_model, 1, "assistant", "a")));
  RZ_ASSERT_OK(store_->SaveMessage(Message(options_only, 1, "assistant", "a")));
  RZ_ASSERT_OK(store_->SaveMessage(Message(options_only, 2, "system", "s")));
  EXPECT_EQ(Stored(with_model, 1, "assistant").ModelName, "row-model");
  EXPECT_EQ(Stored(options_only, 1, "assistant").ModelName, "opt-model");
  EXPECT_EQ(Stored(options_only, 1, "assistant").Provider, "prov");
  // Counted in SQL because a string in the record can't show whether the column was NULL or empty.
  // The query spans the whole table, which holds the one system row written above.
  auto null_count = pool().QueryRow(
      "SELECT COUNT(*) FROM agent_messages WHERE role = 'system' AND provider IS NULL AND model_name IS NULL");
  ASSERT_TRUE(null_count.ok());
  EXPECT_EQ(*null_count->Get<std::int64_t>(0), 1);
}

// Every stored column of every message row, with the type of those that may be NULL, in
// key order.
std::vector<std::string> StoredRows(database::sql::Pool& pool) {
  // COALESCE turns NULL into a readable '~', and the typeof columns then tell a NULL from a stored
  // '~' or an empty text. The ORDER BY makes two dumps comparable by index, whatever order the
  // rows were inserted in.
  auto rows = pool.Query(
      "SELECT id, session_id, sequence, role, content, COALESCE(thinking_content, '~'), COALESCE(tool_uses, '~'), "
      "timestamp, tokens_used, COALESCE(provider, '~'), COALESCE(model_name, '~'), typeof(thinking_content), "
      "typeof(tool_uses), typeof(provider), typeof(model_name) FROM agent_messages ORDER BY session_id, sequence, role");
  // EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a value. The
  // early return below is what keeps a failed query from being dereferenced.
  EXPECT_TRUE(rows.ok());
  std::vector<std::string> out;
  if (!rows.ok()) return out;
  for (const auto& row : *rows) {
    std::string line;
    for (int i = 0; i < row.ColumnCount(); ++i) {
      const auto col = row.Column(i);
      line += col.type == database::sql::ColumnType::kInteger ? std::to_string(col.integer) : std::string(col.text);
      line += '|';
    }
    out.push_back(std::move(line));
  }
  // Checked after the loop, so that an error while stepping through the rows isn't mistaken for a
  // short table.
  EXPECT_TRUE(rows->Err().ok());
  return out;
}

// The group writer stores exactly what the single upsert stores, row for row: the merge of
// a key written again (in one statement of the group and across two), the attribution taken
// from each kind of session row, roles that take none, the content cap, missing tool uses,
// and local times on both sides of a change of the zone's offset.
TEST_F(SessionStoreTest, GroupWriterStoresWhatTheUpsertStores) {
  // Set before any row is written, so both writers turn timestamps into local time under the same
  // rule, whatever zone the machine runs in.
  rezaza::testing::ScopedEnv zone("TZ", "PST8PDT,M3.2.0,M11.1.0");
  // 2024-03-10 10:00:00 UTC: 01:59:59 PST is followed by 03:00:00 PDT.
  constexpr std::int64_t kSpringForward = 1710064800;
  // One session for each source of attribution: the model on the row, the model in the options,
  // options that don't parse, and neither model nor provider.
  const std::vector<std::string> sessions = {
      AddSession("idle", "", "row-model", "prov"),
      AddSession("idle", R"({"model":"opt-model"})", "", ""),
      AddSession("idle", "not json", "", "prov"),
      AddSession("idle", "", "", ""),
  };
  // Makes the last session's model NULL, so a missing value is covered as well as the empty texts
  // given above.
  RZ_ASSERT_OK(pool().Exec("UPDATE agent_sessions SET model_name = NULL WHERE id = ?", sessions[3]));
  std::vector<MessageRecord> group;
  const std::vector<std::string> roles = {"assistant", "assistant", "user", "system"};
  // Builds 75 rows with distinct keys: rows of one session are at least four apart in i, so their
  // sequences differ by at least two. The role changes every four rows, which gives every session
  // each of the roles.
  for (int i = 0; i < 75; ++i) {
    auto r = Message(sessions[i % 4], 1 + i / 2, roles[i / 4 % 4], "text " + std::to_string(i));
    if (i % 5 == 0) r.ToolUses = R"([{"id":"t)" + std::to_string(i) + R"(","input":{},"name":"Read"}])";
    if (i % 7 == 0) r.ThinkingContent = "thought";
    // The steps 11 and 13 leave assistant rows with just one value of their own: row 22 brings
    // only a model and row 52 only a provider, while row 0 brings both. The writers must agree on
    // how the other value is filled.
    if (i % 11 == 0) r.ModelName = "own-model";
    if (i % 13 == 0) r.Provider = "own-provider";
    r.TokensUsed = i % 4;
    // Runs from 12 seconds before the offset change to 12 seconds after it. Integer division
    // truncates toward zero, so rows 35 to 39 all fall in the second of the change itself.
    r.Timestamp = base::Unix(kSpringForward + (i - 37) / 3, i * 1000);
    group.push_back(std::move(r));
  }
  // Ten bytes over the plain limit, so the group writer has to handle oversized text as the upsert
  // does.
  group[10].Content = std::string(kMessageContentLimit + 10, 'c');
  // Keys written again: in the first statement, across the first two, and past the 64th row.
  for (auto [from, to] : {std::pair{3, 20}, std::pair{28, 40}, std::pair{50, 70}}) {
    // The copy keeps session, sequence and role, so it merges with its source row. The longer text
    // and the 100 tokens should win, since the source rows have at most 3 tokens, while the new id
    // should be dropped.
    MessageRecord again = group[from];
    again.ID = base::NewUUID();
    again.Content += " and more";
    again.ToolUses.clear();
    again.TokensUsed = 100;
    // Each insert shifts the rows after it, so later pairs index the grown group: position 28
    // holds row 27, and position 50 holds row 48. Changing one pair can therefore change what the
    // next ones copy.
    group.insert(group.begin() + to, std::move(again));
  }

  for (const auto& r : group) RZ_ASSERT_OK(store_->SaveMessage(r));
  const std::vector<std::string> by_upsert = StoredRows(pool());
  // 78 records went in, and the three repeated keys merged, which leaves 75 rows.
  ASSERT_EQ(by_upsert.size(), 75u);
  // The table must be empty before the second pass, or the group would merge into the rows of the
  // first and the comparison would prove nothing.
  RZ_ASSERT_OK(pool().Exec("DELETE FROM agent_messages"));

  RZ_ASSERT_OK_AND_ASSIGN(auto writer, MessageGroupWriter::Open(pool()));
  RZ_ASSERT_OK(writer->Write(group));
  const std::vector<std::string> by_group = StoredRows(pool());
  ASSERT_EQ(by_group.size(), by_upsert.size());
  for (std::size_t i = 0; i < by_group.size(); ++i) EXPECT_EQ(by_group[i], by_upsert[i]) << i;

  // A row the table refuses fails its whole group.
  RZ_ASSERT_OK(pool().Exec("DELETE FROM agent_messages"));
  // Position 40 has valid rows before and after it, so the empty table below shows that rows ahead
  // of the refused one are not kept either.
  group[40].Role = "robot";
  EXPECT_FALSE(writer->Write(group).ok());
  EXPECT_TRUE(StoredRows(pool()).empty());
}

// Both sessions are read with a limit of 3. Three stored rows fill the page exactly and must
// report no more, while a fourth row must set the flag without appearing in the page.
TEST_F(SessionStoreTest, PagesReadOneExtraRowForHasMore) {
  const std::string three = AddSession();
  const std::string four = AddSession();
  for (int i = 1; i <= 4; ++i) {
    if (i <= 3) RZ_ASSERT_OK(store_->SaveMessage(Message(three, i, "user", "m")));
    RZ_ASSERT_OK(store_->SaveMessage(Message(four, i, "user", "m")));
  }
  RZ_ASSERT_OK_AND_ASSIGN(auto page3, store_->GetMessages(three, 3, 0));
  EXPECT_EQ(Sequences(page3.first), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_FALSE(page3.second);
  RZ_ASSERT_OK_AND_ASSIGN(auto page4, store_->GetMessages(four, 3, 0));
  EXPECT_EQ(Sequences(page4.first), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_TRUE(page4.second);
}

TEST_F(SessionStoreTest, LatestMessagesBeforeASequenceComeBackAscending) {
  const std::string s = AddSession();
  for (int i = 1; i <= 12; ++i) RZ_ASSERT_OK(store_->SaveMessage(Message(s, i, "user", "m")));
  // The bound is exclusive: of the rows below 10, the two latest are 8 and 9. The flag is true
  // because rows 1 to 7 are still older than the page.
  RZ_ASSERT_OK_AND_ASSIGN(auto before, store_->GetLatestMessages(s, 2, 10));
  EXPECT_EQ(Sequences(before.first), (std::vector<std::int64_t>{8, 9}));
  EXPECT_TRUE(before.second);
  // A bound of 0 means no upper bound, so the page ends at the newest message.
  RZ_ASSERT_OK_AND_ASSIGN(auto newest, store_->GetLatestMessages(s, 2, 0));
  EXPECT_EQ(Sequences(newest.first), (std::vector<std::int64_t>{11, 12}));
  // A limit above the row count returns all 12 rows and reports no more.
  RZ_ASSERT_OK_AND_ASSIGN(auto all, store_->GetLatestMessages(s, 20, 0));
  EXPECT_EQ(all.first.size(), 12u);
  EXPECT_FALSE(all.second);
}

TEST_F(SessionStoreTest, AttributionIsRebuiltFromModelSwitchNotes) {
  // The session has a provider but no model. The provider "claude" must not show up in the result,
  // because the notes decide.
  const std::string s = AddSession("idle", "", "", "claude");
  RZ_ASSERT_OK(store_->SaveMessage(Message(s, 10, "system", "🔀 Switched model: A/M1 → B/M2")));
  RZ_ASSERT_OK(store_->SaveMessage(Message(s, 20, "system", "🔀 Switched model: B/M2 → C/M3")));
  // The target has no model after the slash, so the note doesn't parse.
  RZ_ASSERT_OK(store_->SaveMessage(Message(s, 30, "system", "🔀 Switched model: C/M3 → D/")));  // ignored
  for (int seq : {5, 10, 15, 25}) RZ_ASSERT_OK(store_->SaveMessage(Message(s, seq, "assistant", "a")));
  // Written with no model at all (the session row has none): only the notes can tell.
  RZ_ASSERT_OK(pool().Exec("UPDATE agent_messages SET provider = NULL, model_name = NULL WHERE role = 'assistant'"));
  RZ_ASSERT_OK_AND_ASSIGN(auto page, store_->GetMessages(s, 100, 0));
  std::map<std::int64_t, std::string> got;
  // Only assistant rows are collected, since the system note at sequence 10 shares its key in this
  // map with an assistant row.
  for (const auto& r : page.first) {
    if (r.Role == "assistant") got[r.Sequence] = r.Provider + "/" + r.ModelName;
  }
  // A row takes the source side of the next note, so 5 gives A/M1 and 15 gives B/M2. Row 10 has
  // the same sequence as the first note and still counts as before the switch. Row 25 gives C/M3,
  // the target of the note at 20.
  EXPECT_EQ(got, (std::map<std::int64_t, std::string>{{5, "A/M1"}, {10, "A/M1"}, {15, "B/M2"}, {25, "C/M3"}}));
}

TEST_F(SessionStoreTest, AttributionWithoutNotesUsesTheSessionRow) {
  const std::string s = AddSession("idle", R"({"model":"M"})", "", "prov");
  RZ_ASSERT_OK(store_->SaveMessage(Message(s, 1, "assistant", "a")));
  // Clears what SaveMessage filled in, so the values expected below can only come from the session
  // row at read time.
  RZ_ASSERT_OK(pool().Exec("UPDATE agent_messages SET provider = NULL, model_name = NULL"));
  RZ_ASSERT_OK_AND_ASSIGN(auto page, store_->GetLatestMessages(s, 10, 0));
  ASSERT_EQ(page.first.size(), 1u);
  EXPECT_EQ(page.first[0].ModelName, "M");
  EXPECT_EQ(page.first[0].Provider, "prov");
}

TEST(ModelSwitchNoteTest, Parses) {
  struct Case {
    std::string text;
    bool ok;
    std::string after_model;
  };
  // The provider ends at the first slash, so "b/m/2" gives the model "m/2". An empty provider is
  // accepted but an empty model is not, and the leading symbol, the exact arrow and a slash on
  // both sides are required.
  const std::vector<Case> cases = {
      {"🔀 Switched model: a/m1 → b/m/2", true, "m/2"},
      {"🔀 Switched model: /m1 → b/m2", true, "m2"},  // empty provider
      {"🔀 Switched model: a/m1 → b/", false, ""},
      {"🔀 Switched model: a/m1 -> b/m2", false, ""},
      {"🔀 Switched model: am1 → b/m2", false, ""},
      {"Switched model: a/m1 → b/m2", false, ""},
  };
  for (const auto& c : cases) {
    auto got = internal::ParseModelSwitchNote(c.text);
    // Fatal on a mismatch, because the next check dereferences the result.
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got->after_model, c.after_model) << c.text;
    }
  }
}

// "active" takes in idle and error sessions but not ended ones.
TEST_F(SessionStoreTest, ListingsSelectByStatusAndIncludeListedIds) {
  const std::string idle = AddSession("idle");
  const std::string error = AddSession("error");
  const std::string ended = AddSession("ended");
  // Compares ids as sets, so these checks don't depend on the order of the listing.
  auto ids = [](const std::vector<SessionMetadata>& rows) {
    std::set<std::string> out;
    for (const auto& r : rows) out.insert(r.ID);
    return out;
  };
  RZ_ASSERT_OK_AND_ASSIGN(auto active, store_->ListSessions("active"));
  EXPECT_EQ(ids(active), (std::set<std::string>{idle, error}));
  RZ_ASSERT_OK_AND_ASSIGN(auto only_ended, store_->ListSessions("ended"));
  EXPECT_EQ(ids(only_ended), (std::set<std::string>{ended}));
  RZ_ASSERT_OK_AND_ASSIGN(auto all, store_->ListSessions("all"));
  EXPECT_EQ(all.size(), 3u);
  // Listed ids are added to the status filter rather than narrowing it: the ended session joins
  // the two active ones.
  RZ_ASSERT_OK_AND_ASSIGN(auto widened, store_->ListSessionsWithAvatars("active", {ended}));
  EXPECT_EQ(ids(widened), (std::set<std::string>{idle, error, ended}));
}

TEST_F(SessionStoreTest, ListingWithAvatarsJoinsTheAvatarRow) {
  RZ_ASSERT_OK(pool().Exec("INSERT INTO avatar_themes (id, name) VALUES (7, 'T')"));
  RZ_ASSERT_OK(pool().Exec("INSERT INTO avatars (id, theme_id, name, type, color) VALUES (3, 7, 'Cat', 'preset', '#fff')"));
  const std::string s = AddSession();
  RZ_ASSERT_OK(pool().Exec("UPDATE agent_sessions SET selected_avatar_id = 3 WHERE id = ?", s));
  // An empty status with no listed ids still returns the idle session.
  RZ_ASSERT_OK_AND_ASSIGN(auto rows, store_->ListSessionsWithAvatars("", {}));
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows[0].SelectedAvatar.has_value());
  EXPECT_EQ(rows[0].SelectedAvatar->Name, "Cat");
  EXPECT_EQ(rows[0].SelectedAvatar->ThemeID, 7);
  EXPECT_EQ(rows[0].SelectedAvatar->Color, "#fff");
}

TEST_F(SessionStoreTest, SessionRowsRoundTripAndMissingRowsAreNotFound) {
  SessionMetadata m;
  m.ID = base::NewUUID();
  m.Status = "ended";
  // The nanosecond part is there to check that CreatedAt comes back without being rounded to a
  // coarser unit.
  m.CreatedAt = base::Unix(1700000000, 123456789);
  m.UpdatedAt = base::Unix(1700000100, 0);
  m.EndedAt = m.UpdatedAt;
  m.MessageCount = 7;
  m.CostUSD = 0.25;
  m.ErrorMessage = "boom";
  m.OptionsJSON = R"({"model":"x"})";
  m.ProjectID = "p1";
  m.OwnerUserID = "alice";
  m.ViewMode = "live";
  RZ_ASSERT_OK(pool().Exec("INSERT INTO users (username) VALUES ('alice')"));
  RZ_ASSERT_OK(store_->SaveSession(m));
  RZ_ASSERT_OK_AND_ASSIGN(auto got, store_->GetSession(m.ID));
  EXPECT_EQ(got.CreatedAt, m.CreatedAt);
  EXPECT_EQ(got.EndedAt, m.EndedAt);
  EXPECT_EQ(got.MessageCount, 7);
  EXPECT_EQ(got.ErrorMessage, "boom");
  EXPECT_EQ(got.OptionsJSON, m.OptionsJSON);
  EXPECT_EQ(got.ProjectID, m.ProjectID);
  EXPECT_EQ(got.OwnerUserID, m.OwnerUserID);
  EXPECT_FALSE(got.ParentSessionID.has_value());
  // Unlike SaveMessage, SaveSession doesn't merge into an existing row, so changes to a stored
  // session have to go through an update.
  EXPECT_FALSE(store_->SaveSession(m).ok()) << "a second save of one id fails";

  const std::string unknown = base::NewUUID();
  SessionMetadata never;
  never.ID = unknown;
  never.Status = "idle";
  // An update of an unknown id is an error and doesn't create the row. The three calls here share
  // one message format that ends with the id.
  RZ_ASSERT_ERROR_AND_ASSIGN(auto update_err, store_->UpdateSession(never));
  EXPECT_EQ(update_err.message(), "session not found: " + unknown);
  RZ_ASSERT_ERROR_AND_ASSIGN(auto get_err, store_->GetSession(unknown));
  EXPECT_EQ(get_err.message(), "session not found: " + unknown);
  RZ_ASSERT_ERROR_AND_ASSIGN(auto options_err, store_->UpdateSessionOptions(unknown, "{}"));
  EXPECT_EQ(options_err.message(), "session not found: " + unknown);
}

TEST_F(SessionStoreTest, DeleteIsAllOrNothing) {
  const std::string keep = AddSession();
  const std::string gone = AddSession();
  // Both sessions get a message, so the counts below show that the delete removes one session's
  // rows and leaves the other's alone.
  for (const auto& s : {keep, gone}) RZ_ASSERT_OK(store_->SaveMessage(Message(s, 1, "user", "m")));
  BackgroundAgent agent;
  agent.AgentID = "a1";
  agent.ParentSessionID = gone;
  agent.Status = "running";
  RZ_ASSERT_OK(store_->SaveBackgroundAgent(agent));

  const std::string unknown = base::NewUUID();
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, store_->DeleteSession(unknown));
  EXPECT_EQ(err.message(), "session not found: " + unknown);

  RZ_ASSERT_OK(store_->DeleteSession(gone));
  RZ_ASSERT_OK_AND_ASSIGN(auto kept, store_->GetMessageCount(keep));
  EXPECT_EQ(kept, 1);
  RZ_ASSERT_OK_AND_ASSIGN(auto removed, store_->GetMessageCount(gone));
  EXPECT_EQ(removed, 0);
  // Deleting a session takes its background agents with it, even one still marked running.
  RZ_ASSERT_OK_AND_ASSIGN(auto agents, store_->GetBackgroundAgentsForSession(gone));
  EXPECT_TRUE(agents.empty());
}

TEST_F(SessionStoreTest, RetentionDeletesOnlyLongEndedSessions) {
  const base::Time now = base::Time::Now();
  // With no value, the session is left idle and has no end time.
  auto add = [&](std::optional<base::Duration> ended_ago) {
    SessionMetadata m;
    m.ID = base::NewUUID();
    m.Status = ended_ago ? "ended" : "idle";
    // All three sessions were created 40 days ago, past the 30-day limit, so only the end time can
    // tell them apart: ended 29 days ago stays, ended 31 days ago goes, and never ended stays.
    m.CreatedAt = m.UpdatedAt = now.Add(-base::Duration(std::chrono::hours(24 * 40)));
    if (ended_ago) m.EndedAt = now.Add(-*ended_ago);
    EXPECT_TRUE(store_->SaveSession(m).ok());
    return m.ID;
  };
  const std::string recent = add(base::Duration(std::chrono::hours(24 * 29)));
  const std::string old = add(base::Duration(std::chrono::hours(24 * 31)));
  const std::string open = add(std::nullopt);
  RZ_ASSERT_OK_AND_ASSIGN(auto deleted, store_->DeleteOldSessions(30));
  EXPECT_EQ(deleted, 1);
  EXPECT_TRUE(store_->GetSession(recent).ok());
  EXPECT_TRUE(store_->GetSession(open).ok());
  EXPECT_FALSE(store_->GetSession(old).ok());
}

TEST_F(SessionStoreTest, OwnersAndBackgroundAgentCounts) {
  // An empty list of ids gives an empty result rather than every session.
  RZ_ASSERT_OK_AND_ASSIGN(auto none, store_->SessionOwners({}));
  EXPECT_TRUE(none.empty());
  RZ_ASSERT_OK(pool().Exec("INSERT INTO users (username, id) VALUES ('alice', 'u-1')"));
  const std::string owned = AddSession();
  const std::string unowned = AddSession();
  RZ_ASSERT_OK(pool().Exec("UPDATE agent_sessions SET owner_user_id = 'alice' WHERE id = ?", owned));
  RZ_ASSERT_OK_AND_ASSIGN(auto owners, store_->SessionOwners({owned, unowned, base::NewUUID()}));
  // The unknown id is left out, while a session without an owner is present with no value. The
  // size is checked first because operator[] on the map would add a missing key.
  EXPECT_EQ(owners.size(), 2u);
  EXPECT_EQ(owners[owned], std::optional<std::string>("alice"));
  EXPECT_EQ(owners[unowned], std::nullopt);

  for (auto [id, status] : {std::pair{"a", "running"}, {"b", "completed"}, {"c", "running"}}) {
    BackgroundAgent a;
    a.AgentID = id;
    a.ParentSessionID = owned;
    a.Status = status;
    RZ_ASSERT_OK(store_->SaveBackgroundAgent(a));
  }
  RZ_ASSERT_OK_AND_ASSIGN(auto counts, store_->CountBackgroundAgentsBySession());
  EXPECT_EQ(counts[owned].Total, 3);
  EXPECT_EQ(counts[owned].Running, 2);
}

TEST_F(SessionStoreTest, BackgroundAgentRowsRoundTripTheirOutput) {
  const std::string s = AddSession();
  BackgroundAgent a;
  a.AgentID = "agent-1";
  a.ParentSessionID = s;
  a.Status = "running";
  a.CreatedAt = a.UpdatedAt = base::Time::Now();
  RZ_ASSERT_OK(store_->SaveBackgroundAgent(a));
  EXPECT_EQ(internal::EncodeRecentOutput({}), "");
  // Reads the column itself, since an empty list in the record would look the same for an empty
  // text, a NULL or "[]".
  auto stored = pool().QueryRow("SELECT recent_output FROM background_agents WHERE agent_id = 'agent-1'");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored->Get<std::string>(0), "") << "no lines: the empty text, not NULL or []";

  a.Status = "completed";
  a.CompletedAt = base::Time::Now();
  a.RecentOutput = {"one", "two"};
  a.Background = true;
  RZ_ASSERT_OK(store_->UpdateBackgroundAgent(a));
  RZ_ASSERT_OK_AND_ASSIGN(auto agents, store_->GetBackgroundAgentsForSession(s));
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].RecentOutput, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(agents[0].Background);
  EXPECT_TRUE(agents[0].CompletedAt.has_value());

  // Output that doesn't parse reads as no lines. It must not fail the call, or one bad row would
  // hide all of the session's agents.
  RZ_ASSERT_OK(pool().Exec("UPDATE background_agents SET recent_output = 'not json'"));
  RZ_ASSERT_OK_AND_ASSIGN(auto broken, store_->GetBackgroundAgentsForSession(s));
  EXPECT_TRUE(broken[0].RecentOutput.empty());
}

TEST_F(SessionStoreTest, FixMessageSequencesRenumbersByTimeAndSetsCounts) {
  const std::string s = AddSession();
  const base::Time t0 = base::Unix(1700000000);
  int i = 0;
  // Stored out of order: sequences 7, 3 and 9 written at times 1, 2, 3.
  for (std::int64_t seq : {7, 3, 9}) {
    auto r = Message(s, seq, "user", "m" + std::to_string(seq));
    // Time order differs from sequence order, so sorting by the old sequence would put m3 first
    // and fail the check.
    r.Timestamp = t0.Add(base::Duration(std::chrono::seconds(++i)));
    RZ_ASSERT_OK(store_->SaveMessage(r));
  }
  RZ_ASSERT_OK(store_->FixMessageSequences());
  RZ_ASSERT_OK_AND_ASSIGN(auto page, store_->GetMessages(s, 10, 0));
  std::vector<std::string> contents;
  for (const auto& r : page.first) contents.push_back(std::to_string(r.Sequence) + ":" + r.Content);
  // Numbering starts at 1 and leaves no gaps: 7 becomes 1, 3 becomes 2 and 9 becomes 3. Pairing
  // each number with its text shows which row received it.
  EXPECT_EQ(contents, (std::vector<std::string>{"1:m7", "2:m3", "3:m9"}));
  RZ_ASSERT_OK_AND_ASSIGN(auto row, store_->GetSession(s));
  // The repair also sets the session's stored message count from its rows.
  EXPECT_EQ(row.MessageCount, 3);
}

}  // namespace
}  // namespace rezaza::server::agents
