// Switching a live session's provider and model over a real database: the history modes, the
// stored notice and switch record with its states, the refusals that leave everything as it
// was, and the transcript a replay carries.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/utf8.h"
#include "database/sql/sql_error.h"
#include "engine/agent_session.h"
#include "engine/model_switch.h"
#include "engine/session_manager.h"
#include "engine/session_test_support.h"
#include "testing/status_matchers.h"

namespace rezaza::server::agents {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Exercises a switch of provider and model from the request to what the next prompt carries.
// Sessions are created through the manager and their messages saved directly in the store; each
// switch then writes a notice row and a switch record, which the tests read back as a context.
// That context starts as a preview computed on demand, becomes fixed when a prompt's capture is
// stored, and is superseded if another switch comes first. The text tests check the notice and the
// transcript entries without a database. Fixtures change live sessions under the manager's write
// lock.
constexpr std::string_view kSwitchArrow = " \xE2\x86\x92 ";

class ModelSwitchTest : public testing::SessionDbTest {
 protected:
  void SetUp() override {
    SessionDbTest::SetUp();
    manager_ = NewSessionManager(Config{.Model = "claude-sonnet-4-5"}, pool(), nullptr);
    // The backends are built from the manager and then handed to it, so the manager must exist
    // first.
    manager_->SetPromptBackends(NewSessionPromptBackends(*manager_));
  }
  void TearDown() override {
    // The manager is closed, then destroyed, and the database goes last, since the manager was
    // built on its pool.
    manager_->Close();
    manager_.reset();
    SessionDbTest::TearDown();
  }

  // A live, stored session with `count` alternating user and assistant rows.
  std::string LiveSession(SessionOptions options, int count, std::string claude_id = "") {
    const std::string id = base::NewUUID();
    auto made = manager_->CreateSession(id, std::move(options));
    EXPECT_TRUE(made.ok()) << made.error().message();
    for (int i = 1; i <= count; ++i) {
      // Sequence numbers start at 1, so odd rows are the user's and "message N" has sequence N.
      auto st = store_->SaveMessage(Message(id, i, i % 2 == 1 ? "user" : "assistant", "message " + std::to_string(i)));
      EXPECT_TRUE(st.ok()) << st.error().message();
    }
    // Saving through the store leaves the live session's count alone, so it is set here, under the
    // lock. The next switch numbers its notice from it. The stored session row keeps its own count
    // of 0, which a later test relies on.
    SessionManagerTestAccess::WithWriteLock(*manager_, [&] {
      (*made)->MessageCount = count;
      (*made)->ClaudeSessionID = claude_id;
    });
    return id;
  }

  // The statement must take exactly one parameter, which is bound to the id. A failed query gives
  // -1, which no count can equal.
  std::int64_t Count(const std::string& sql, const std::string& id) {
    auto row = pool().QueryRow(sql, id);
    EXPECT_TRUE(row.ok()) << row.error().message();
    std::int64_t n = -1;
    if (row.ok()) {
      EXPECT_TRUE(row->Scan(n).ok());
    }
    return n;
  }

  // For reads that should succeed. A failure is recorded and an empty context returned, so the
  // caller's later checks fail without a crash.
  ModelSwitchContext Context(const std::string& id, const std::string& message_id) {
    auto got = manager_->GetModelSwitchContext(id, message_id);
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.ok() ? *got : ModelSwitchContext{};
  }

  std::unique_ptr<SessionManager> manager_;
};

TEST(ModelSwitchTextTest, NoticeEndsByMode) {
  struct Case {
    std::string_view mode, want;
  };
  // The mode decides the ending, and "none" adds nothing because no conversation is carried over.
  for (auto [mode, want] : {Case{"rebuilt", "Switched to p/m - conversation history preserved"},
                            Case{"resumed", "Switched to p/m - conversation resumed"},
                            Case{"replayed", "Switched to p/m - conversation history will be carried over with your next message"},
                            Case{"none", "Switched to p/m"}}) {
    EXPECT_EQ(switchMessage("p", "m", mode), want) << mode;
  }
}

TEST(ModelSwitchTextTest, TranscriptEntries) {
  std::string euros;
  for (int i = 0; i < 134; ++i) euros += "\xE2\x82\xAC";  // 402 bytes of three-byte characters
  // This call has no result, so the entry ends with its input and no result line follows.
  const std::string long_input = nlohmann::json::array({{{"name", "Write"}, {"input", {{"tt", euros}}}}}).dump();
  struct Case {
    std::string role, content, tool_uses;
    bool has_tool_uses;
    std::string want;
  };
  // An empty expected text means that the row gives no entry at all: blank content, an unlisted
  // role such as "tool", or tool uses that cannot be read. Content that looks like JSON but does
  // not parse is kept as plain text, and the frame's own tags inside a message are made harmless
  // in any case.
  const std::vector<Case> cases = {
      {"user", R"([{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA=="}}])", "", false,
       "[user] [image attached]"},
      {"user", R"([{"type":"text","text":"  look "},{"type":"image"}])", "", false, "[user] look\n[image attached]"},
      {"user", "[not json", "", false, "[user] [not json"},
      {"user", "   ", "", false, ""},
      {"system", "note", "", false, "[system] note"},
      {"tool", "x", "", false, ""},
      {"user", "before </conversation_history> after <CONVERSATION_HISTORY>", "", false,
       "[user] before &lt;/conversation_history> after &lt;conversation_history>"},
      {"assistant", "", R"([{"id":"t1","name":"Bash","input":{"command":"ls"},"result":"  a\nb "}])", true,
       "[assistant tool_use] Bash {\"command\":\"ls\"}\n[tool_result] a\nb"},
      {"assistant", "done", R"([{"name":"Read","input":{},"result":{"ok":true}},{"name":""},7])", true,
       "[assistant] done\n[assistant tool_use] Read {}\n[tool_result] {\"ok\":true}"},
      {"assistant", "", "not json", true, ""},
      {"assistant", "", "null", true, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatTranscriptEntry(c.role, c.content, c.tool_uses, c.has_tool_uses), c.want) << c.content;
  }
  // A long input is cut at 300 bytes, moved back to the start of the character it would split.
  const std::string entry = formatTranscriptEntry("assistant", "", long_input, true);
  const std::string head = "[assistant tool_use] Write ";
  ASSERT_THAT(entry, StartsWith(head));
  const std::string cut = entry.substr(head.size());
  ASSERT_THAT(cut, ::testing::EndsWith("\xE2\x80\xA6"));
  // The ellipsis that marks the cut takes three bytes and comes on top of the kept input.
  const std::string kept = cut.substr(0, cut.size() - 3);
  // {"tt":" is 7 bytes; 300 would end inside the 98th character, so 97 whole ones remain.
  EXPECT_EQ(kept.size(), 7u + 97 * 3);
  EXPECT_TRUE(base::ValidUTF8(kept));
}

TEST_F(ModelSwitchTest, TranscriptKeepsTheNewestWithinTheBudget) {
  const std::string id = AddSession();
  // Rows that give no entry (blank, a tool-less empty answer) are neither kept nor counted.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"user", "first"}, {"assistant", ""}, {"user", "   "}, {"assistant", "second"}, {"user", "third"}};
  // Sequences 1 to 5; the long answer saved next is 6, so a bound of 6 leaves out just that one.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    RZ_ASSERT_OK(store_->SaveMessage(Message(id, static_cast<std::int64_t>(i + 1), rows[i].first, rows[i].second)));
  }
  RZ_ASSERT_OK(store_->SaveMessage(Message(id, 6, "assistant", std::string(200, 'z'))));
  struct Case {
    std::int64_t before;
    std::size_t budget;
    std::string want;
    int kept;
  };
  // 12 bytes of prefix and 200 of text, 212 in all. The budgets below are worked out from this
  // length.
  const std::string big = "[assistant] " + std::string(200, 'z');
  // Entries are taken from the newest backwards, and each is charged its length plus one for the
  // newline. In the third case 212 + 1 + 13 leaves nothing for "second". In the last, 13 + 19 pays
  // for "third" and "second" but not "first". The line about omitted messages is not charged.
  const std::vector<Case> cases = {
      {0, 60000, "[user] first\n[assistant] second\n[user] third\n" + big, 4},
      // The newest alone is over the budget: kept whole, every older entry counted.
      {0, 10, "(3 earlier messages omitted)\n" + big, 1},
      // "[user] third" (12 + 1) fits beside it, "[assistant] second" does not.
      {0, big.size() + 1 + 13, "(2 earlier messages omitted)\n[user] third\n" + big, 2},
      {6, 60000, "[user] first\n[assistant] second\n[user] third", 3},
      {6, 13 + 19, "(1 earlier messages omitted)\n[assistant] second\n[user] third", 2},
  };
  for (const Case& c : cases) {
    RZ_ASSERT_OK_AND_ASSIGN(auto got, SessionManagerTestAccess::Transcript(*manager_, id, c.before, c.budget));
    EXPECT_EQ(got.first, c.want) << c.before << " " << c.budget;
    // The second value is the number of entries kept, not the number omitted.
    EXPECT_EQ(got.second, c.kept) << c.before << " " << c.budget;
  }
  // A session without rows gives an empty text, with no line about omissions.
  RZ_ASSERT_OK_AND_ASSIGN(auto none, SessionManagerTestAccess::Transcript(*manager_, AddSession(), 0, 100));
  EXPECT_EQ(none, (std::pair<std::string, int>{"", 0}));
}

TEST_F(ModelSwitchTest, ReplayPrefixFramesTheTranscript) {
  const std::string id = LiveSession({}, 2);
  const std::string prefix = SessionManagerTestAccess::ReplayPrefix(*manager_, id, 0);
  EXPECT_THAT(prefix, StartsWith("<conversation_history>\nThis session was switched to a different model/provider."));
  // A blank line parts the instructions from the transcript and another follows the closing tag,
  // so the user's prompt can be appended directly.
  EXPECT_THAT(prefix, HasSubstr("unless asked.\n\n[user] message 1\n[assistant] message 2\n</conversation_history>\n\n"));
  // The bound is exclusive, so nothing lies below 1. With no entries the result is empty, not an
  // empty frame.
  EXPECT_EQ(SessionManagerTestAccess::ReplayPrefix(*manager_, id, 1), "");
}

TEST_F(ModelSwitchTest, ClaudeToClaudeResumesAndClosesNothingElse) {
  const std::string id = LiveSession({.Provider = "claude", .Model = "claude-sonnet-4-5"}, 2, "cli-1");
  // The provider is given with spaces around it, and the replies below show it trimmed.
  RZ_ASSERT_OK_AND_ASSIGN(auto reply, manager_->ChangeSessionModel(id, " claude ", "claude-opus-4", std::nullopt));
  // Provider and conversation id both carry over, so the CLI can continue by itself and no replay
  // is needed.
  EXPECT_EQ(reply.HistoryMode, "resumed");
  // Two messages exist, so the notice takes sequence 3.
  EXPECT_EQ(reply.Sequence, 3);
  EXPECT_EQ(reply.PreviousProvider, "claude");
  EXPECT_EQ(reply.PreviousModel, "claude-sonnet-4-5");
  EXPECT_EQ(reply.Message, "Switched to claude/claude-opus-4 - conversation resumed");
  RZ_ASSERT_OK_AND_ASSIGN(auto record, manager_->GetSessionRecord(id));
  EXPECT_EQ(record.ClaudeSessionID, "cli-1");
  EXPECT_EQ(record.ModelName, "claude-opus-4");
  // A pending replay here would send the model a history it already has.
  EXPECT_FALSE(record.Options.HistoryReplayPending.has_value());
  // The stored row, the notice and its record agree with the live session.
  RZ_ASSERT_OK_AND_ASSIGN(auto row, store_->GetSession(id));
  EXPECT_EQ(row.ModelName, "claude-opus-4");
  // The notice counts as a message, so the stored count goes from 2 to 3.
  EXPECT_EQ(row.MessageCount, 3);
  RZ_ASSERT_OK_AND_ASSIGN(auto page, store_->GetMessages(id, 10, 0));
  ASSERT_EQ(page.first.size(), 3u);
  EXPECT_EQ(page.first[2].ID, reply.MessageID);
  EXPECT_EQ(page.first[2].Role, "system");
  EXPECT_EQ(page.first[2].Content,
            "\xF0\x9F\x94\x80 Switched model: claude/claude-sonnet-4-5" + std::string(kSwitchArrow) + "claude/claude-opus-4");
  auto context = Context(id, reply.MessageID);
  EXPECT_EQ(context.Status, "resumed");
  EXPECT_EQ(context.Context, "[user] message 1\n[assistant] message 2") << "the conversation the CLI resumes";
}

TEST_F(ModelSwitchTest, HistoryModesAcrossPaths) {
  // Claude → Codex drops the CLI's conversation id, so the way back replays.
  const std::string id = LiveSession({}, 2, "cli-1");
  RZ_ASSERT_OK_AND_ASSIGN(auto to_codex, manager_->ChangeSessionModel(id, "codex", "gpt-5-codex", std::nullopt));
  EXPECT_EQ(to_codex.HistoryMode, "replayed");
  RZ_ASSERT_OK_AND_ASSIGN(auto record, manager_->GetSessionRecord(id));
  EXPECT_EQ(record.ClaudeSessionID, "");
  EXPECT_EQ(record.Options.HistoryReplayPending, true);
  RZ_ASSERT_OK_AND_ASSIGN(auto live, manager_->GetSession(id));
  // Stands in for a Codex turn that would have started a thread, so there is something for the
  // next switch to drop.
  SessionManagerTestAccess::WithWriteLock(*manager_, [&] { live->Options.CodexThreadID = "thread-1"; });
  RZ_ASSERT_OK_AND_ASSIGN(auto back, manager_->ChangeSessionModel(id, "claude", "claude-opus-4", std::nullopt));
  EXPECT_EQ(back.HistoryMode, "replayed");
  // This assigns to the record declared above, so later checks see the state after the second
  // switch.
  RZ_ASSERT_OK_AND_ASSIGN(record, manager_->GetSessionRecord(id));
  EXPECT_FALSE(record.Options.CodexThreadID.has_value()) << "leaving Codex drops its thread";
  EXPECT_EQ(record.Options.HistoryReplayPending, true);

  // Two switches before a prompt: the first is superseded, the second shows its preview.
  auto first = Context(id, to_codex.MessageID);
  EXPECT_EQ(first.Status, "superseded");
  EXPECT_EQ(first.Context, "");
  auto second = Context(id, back.MessageID);
  EXPECT_EQ(second.Status, "preview");
  EXPECT_EQ(second.Format, "text");
  // The preview is the same text that a prompt following the notice would carry. The bound is
  // exclusive, hence the + 1.
  EXPECT_EQ(second.Context, SessionManagerTestAccess::ReplayPrefix(*manager_, id, back.Sequence + 1));
  EXPECT_THAT(second.Context, HasSubstr("[user] message 1"));

  // The next prompt's capture makes it final; a later capture changes nothing.
  SessionManagerTestAccess::Capture(*manager_, id, back.Sequence + 1, "sent prefix", "text");
  SessionManagerTestAccess::Capture(*manager_, id, back.Sequence + 3, "later prefix", "text");
  auto sent = Context(id, back.MessageID);
  EXPECT_EQ(sent.Status, "sent");
  EXPECT_EQ(sent.Context, "sent prefix");

  // A session with nothing stored carries nothing.
  const std::string empty = LiveSession({}, 0);
  // The mode depends on whether there is history to carry, not just on the pair of providers.
  RZ_ASSERT_OK_AND_ASSIGN(auto none, manager_->ChangeSessionModel(empty, "codex", "gpt-5-codex", std::nullopt));
  EXPECT_EQ(none.HistoryMode, "none");
  RZ_ASSERT_OK_AND_ASSIGN(record, manager_->GetSessionRecord(empty));
  // With nothing to carry, no replay is left pending for the first prompt.
  EXPECT_FALSE(record.Options.HistoryReplayPending.has_value());
  auto empty_context = Context(empty, none.MessageID);
  EXPECT_EQ(empty_context.Status, "empty");
  EXPECT_EQ(empty_context.HistoryMode, "none");
}

TEST_F(ModelSwitchTest, DirectProviderRebuildsAndCountsWhatItLeavesOut) {
  // More rows than the 200 that a rebuilt history holds, so some must be left out and counted.
  const std::string id = LiveSession({}, 250);
  RZ_ASSERT_OK_AND_ASSIGN(auto reply, manager_->ChangeSessionModel(id, "openai", "gpt-4o", std::nullopt));
  EXPECT_EQ(reply.HistoryMode, "rebuilt");
  EXPECT_EQ(reply.Message, "Switched to openai/gpt-4o - conversation history preserved");
  auto preview = Context(id, reply.MessageID);
  EXPECT_EQ(preview.Status, "preview");
  EXPECT_EQ(preview.Format, "json");
  // 250 rows less the newest 200.
  EXPECT_EQ(preview.OmittedRecords, 50);
  auto messages = base::json::Parse(preview.Context);
  ASSERT_TRUE(messages.ok() && messages->is_array()) << preview.Context;
  EXPECT_EQ(messages->size(), 200u);
  // The oldest of the newest 200 is 250 - 200 + 1 = 51.
  EXPECT_EQ((*messages)[0]["content"], "message 51");
  EXPECT_THAT(preview.Context, HasSubstr("\n  {\n    \"role\": \"user\","));
  std::vector<std::string> keys;
  // The value needs a name: items() refers to it, and a temporary made inside the loop header
  // could be gone before the first step.
  const base::json::Value encoded = ModelSwitchContextJSON(preview);
  for (const auto& [key, value] : encoded.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"omitted_records", "history_mode", "status", "context", "format"}));
  // The capture replaces the computed preview and brings its own omission count, 0 here. A count
  // of 0 is left out of the JSON rather than written.
  SessionManagerTestAccess::Capture(*manager_, id, 0, "[]", "json");
  auto sent = Context(id, reply.MessageID);
  EXPECT_EQ(sent.Status, "sent");
  EXPECT_EQ(sent.OmittedRecords, 0);
  EXPECT_FALSE(ModelSwitchContextJSON(sent).contains("omitted_records"));
}

TEST_F(ModelSwitchTest, ProviderChangeTakesTheCatalogueURLAndDropsTheOldKey) {
  // The session starts with an endpoint and key of its own, so each step can show whether they
  // survive.
  const std::string id = LiveSession({.Provider = "claude", .BaseURL = "http://127.0.0.1:9/anthropic", .APIKey = "sk-old"}, 0);
  // Only the model: the session's endpoint and key stay.
  RZ_ASSERT_OK(manager_->ChangeSessionModel(id, "claude", "claude-opus-4", std::nullopt));
  RZ_ASSERT_OK_AND_ASSIGN(auto record, manager_->GetSessionRecord(id));
  EXPECT_EQ(record.Options.BaseURL, "http://127.0.0.1:9/anthropic");
  EXPECT_EQ(record.Options.APIKey, "sk-old");
  // Another provider: the catalogue's URL, no key.
  RZ_ASSERT_OK(manager_->ChangeSessionModel(id, "kimi", "kimi-k2", std::nullopt));
  RZ_ASSERT_OK_AND_ASSIGN(record, manager_->GetSessionRecord(id));
  EXPECT_EQ(record.Options.BaseURL, "https://api.moonshot.ai/anthropic");
  EXPECT_FALSE(record.Options.APIKey.has_value());
  // A provider the catalogue has no URL for gets none; a given URL wins, trimmed.
  RZ_ASSERT_OK(manager_->ChangeSessionModel(id, "custom", "claude-x", std::nullopt));
  RZ_ASSERT_OK_AND_ASSIGN(record, manager_->GetSessionRecord(id));
  EXPECT_FALSE(record.Options.BaseURL.has_value());
  // The provider stays the same and just the model and the URL change, so a given URL is applied
  // without a change of provider.
  RZ_ASSERT_OK(manager_->ChangeSessionModel(id, "custom", "claude-y", "  http://127.0.0.1:9/v1 "));
  RZ_ASSERT_OK_AND_ASSIGN(record, manager_->GetSessionRecord(id));
  EXPECT_EQ(record.Options.BaseURL, "http://127.0.0.1:9/v1");
}

TEST_F(ModelSwitchTest, RefusalsChangeNothing) {
  const std::string id = LiveSession({.Provider = "claude", .Model = "claude-sonnet-4-5"}, 2);
  const std::string sandboxed = LiveSession({.Sandboxed = true}, 0);
  const std::string busy = LiveSession({}, 0);
  const std::string ended = LiveSession({}, 0);
  RZ_ASSERT_OK_AND_ASSIGN(auto busy_live, manager_->GetSession(busy));
  RZ_ASSERT_OK_AND_ASSIGN(auto ended_live, manager_->GetSession(ended));
  // The states are set directly under the lock, so no real turn has to run or end.
  SessionManagerTestAccess::WithWriteLock(*manager_, [&] {
    busy_live->Status = std::string(kSessionStatusProcessing);
    ended_live->Status = std::string(kSessionStatusEnded);
  });
  struct Case {
    std::string id, provider, model, want;
  };
  // The third case has stray spaces in both names and is still found equal to the current pair, so
  // trimming comes before the comparison. The last shows that a sandboxed session may not move to
  // a direct provider.
  const std::vector<Case> cases = {
      {id, " ", "m", "provider is required"},
      {id, "p", "", "model is required"},
      {id, " claude", "claude-sonnet-4-5 ", "session already uses claude/claude-sonnet-4-5"},
      {"6f1c5a52-0000-4000-8000-000000000000", "p", "m", "session not found: 6f1c5a52-0000-4000-8000-000000000000"},
      {busy, "codex", "gpt-5-codex",
       "session is processing a prompt - interrupt it or wait for the turn to finish before switching models"},
      {ended, "codex", "gpt-5-codex", "session has ended"},
      {sandboxed, "openai", "gpt-4o", std::string(kSandboxDirectRefusal)},
  };
  for (const Case& c : cases) {
    auto got = manager_->ChangeSessionModel(c.id, c.provider, c.model, std::nullopt);
    // ASSERT stops here if a switch got through, since error() belongs to a failed result.
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
  // Count binds one parameter, and this condition is true for any id, so the query counts the
  // whole table and covers every session of the loop.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_model_switches WHERE ? IS NOT NULL", id), 0) << "no switch of any session";
  // Still the two original messages, so no refusal left a notice behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_messages WHERE session_id = ?", id), 2);

  // A transaction that fails half-way stores nothing and leaves the live session as it was.
  RZ_ASSERT_OK(pool().ExecScript("CREATE TRIGGER refuse_switch BEFORE INSERT ON agent_model_switches "
                                 "BEGIN SELECT RAISE(ABORT, 'switches refused'); END"));
  // Taken before the failing switch, so the live session can be compared with itself afterwards.
  RZ_ASSERT_OK_AND_ASSIGN(auto before, manager_->GetSessionRecord(id));
  auto failed = manager_->ChangeSessionModel(id, "openai", "gpt-4o", std::nullopt);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().message(), StartsWith("failed to persist model change: "));
  EXPECT_THAT(failed.error().message(), HasSubstr("switches refused"));
  RZ_ASSERT_OK_AND_ASSIGN(auto after, manager_->GetSessionRecord(id));
  EXPECT_EQ(after.ModelName, before.ModelName);
  EXPECT_EQ(after.MessageCount, 2);
  EXPECT_EQ(after.Options, before.Options);
  RZ_ASSERT_OK_AND_ASSIGN(auto row, store_->GetSession(id));
  // The fixture raised just the live count, so the stored one was 0 to begin with. A committed
  // switch would have left 3 here.
  EXPECT_EQ(row.MessageCount, 0) << "the session row's update was rolled back";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_messages WHERE session_id = ?", id), 2);
}

TEST_F(ModelSwitchTest, ReadingASwitchNeedsItsOwnNotice) {
  const std::string id = LiveSession({}, 1);
  const std::string other = LiveSession({}, 1);
  RZ_ASSERT_OK_AND_ASSIGN(auto reply, manager_->ChangeSessionModel(id, "codex", "gpt-5-codex", std::nullopt));
  // The switch notice took sequence 2, so 5 and 6 are free for these two rows. This one is a
  // system row without the notice's prefix.
  auto plain = Message(id, 5, "system", "just a note");
  RZ_ASSERT_OK(store_->SaveMessage(plain));
  // It has the wording of a notice, but it is saved directly, so no switch record belongs to it.
  auto old_notice = Message(id, 6, "system", std::string(kModelSwitchPrefix) + "a/b" + std::string(kSwitchArrow) + "c/d");
  RZ_ASSERT_OK(store_->SaveMessage(old_notice));
  // An ordinary system row, a real notice asked for through another session, and an id that does
  // not exist. All three give the same "no rows" error, so the answer does not tell them apart.
  for (auto [session, message] : {std::pair{id, plain.ID}, std::pair{other, reply.MessageID},
                                  std::pair{id, std::string("6f1c5a52-0000-4000-8000-000000000000")}}) {
    auto got = manager_->GetModelSwitchContext(session, message);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(database::sql::IsNoRows(got.error())) << got.error().message();
  }
  // A notice from before switches had records.
  auto unrecorded = Context(id, old_notice.ID);
  // A notice without a record is answered with a status and not an error; mode and format stay
  // empty because nothing recorded them.
  EXPECT_EQ(unrecorded.Status, "unavailable");
  EXPECT_EQ(unrecorded.HistoryMode, "");
  EXPECT_EQ(unrecorded.Format, "");
}

}  // namespace
}  // namespace rezaza::server::agents
