// Session handover over a real database file: the token, what a record packs and strips,
// acceptance with its one-winner claim, expiry, existing targets, idle acceptance and the
// agents' own limits.
#include "automation/handover.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "connectors/crypto.h"
#include "database/handover_repository.h"
#include "database/repository.h"
#include "base/time_text.h"
#include "platform/server_fixture.h"
#include "engine/session_test_support.h"
#include "engine/stored_options.h"

namespace rezaza::server::agents {
namespace {

using testing::SessionDbTest;

// Handovers are created and accepted here against a real database and session manager, while
// prompts meant for an agent are only recorded. Source writes a session straight to the store, a
// test packs it with Handovers, and StoredData and Transcript then read back what was left in the
// record and in the new session. One key serves the repository, the manager and the stored
// options, so a value sealed on one side opens on the other. The recorder is guarded by sent_mu_,
// because a prompt can arrive after the accepting call has returned.
class HandoverTest : public SessionDbTest {
 protected:
  void SetUp() override {
    SessionDbTest::SetUp();
    repo_ = database::NewRepository(*db_, key_);
    manager_ = NewSessionManager(Config{.Model = "sonnet"}, pool(), repo_.get(), &key_);
    handovers_ = std::make_unique<Handovers>(*manager_, repo_->Handover,
                                             [this](const std::string& id, const std::string& prompt) {
                                               std::lock_guard lock(sent_mu_);
                                               sent_.emplace_back(id, prompt);
                                               return base::Status();
                                             });
  }
  void TearDown() override {
    // The handovers hold a reference to the manager, and the manager a pointer to the repository,
    // so they are released in the reverse of their creation.
    handovers_.reset();
    manager_.reset();
    repo_.reset();
    SessionDbTest::TearDown();
  }

  // A stored source session with these options (the working folder added) and messages.
  std::string Source(SessionOptions options = {}, int messages = 0, std::optional<std::string> owner = std::nullopt) {
    options.WorkingDirectory = home_.path().string();
    SessionMetadata m;
    m.ID = base::NewUUID();
    m.Status = "idle";
    m.CreatedAt = m.UpdatedAt = base::Time::Now();
    // Serialising with key_ seals the provider key, just as a session stored by the manager would
    // have it.
    m.OptionsJSON = MarshalStoredOptions(options, &key_);
    m.GitBranch = "feature/x";
    m.Provider = "anthropic";
    m.MessageCount = messages;
    m.OwnerUserID = std::move(owner);
    // The row is saved through the store and not through the manager, so the source exists in the
    // database without being live. The check is the non-fatal kind because a fatal one cannot be
    // used in a function that returns a value.
    RZ_EXPECT_OK(store_->SaveSession(m));
    // Sequences start at 1 and the content carries the same number, "m1", "m2" and so on, so a
    // test can tell which end of the transcript was packed.
    for (int i = 1; i <= messages; ++i) RZ_EXPECT_OK(store_->SaveMessage(Message(m.ID, i, "user", "m" + std::to_string(i))));
    return m.ID;
  }

  // Looks the record up by the plain token and parses its JSON. If the row is missing, the test is
  // marked as failed and an empty value is returned, so the caller runs on instead of reading a
  // missing row.
  base::json::Value StoredData(const std::string& token) {
    auto row = repo_->Handover.GetHandoverByToken(token);
    EXPECT_TRUE(row.ok());
    return row.ok() ? base::json::Parse(row->HandoverData).value() : base::json::Value();
  }

  // Asks for messages and context together with a note. Without a limit the field stays unset,
  // which is how the default number of messages is tested.
  static HandoverOptions All(std::optional<std::int64_t> limit = std::nullopt) {
    HandoverOptions o;
    o.IncludeMessages = o.IncludeContext = true;
    o.MessageLimit = limit;
    o.HandoverNote = "finish the parser";
    return o;
  }

  AcceptHandoverRequest Accept(const std::string& token) {
    AcceptHandoverRequest r;
    r.Token = token;
    return r;
  }

  std::vector<MessageRecord> Transcript(const std::string& id) {
    // A page of 1000 is larger than the longest transcript stored in this file, 520 messages, so
    // one read returns everything.
    auto page = store_->GetMessages(id, 1000, 0);
    EXPECT_TRUE(page.ok());
    return page.ok() ? page->first : std::vector<MessageRecord>{};
  }

  const connectors::ConnectorKey key_{std::string(32, 'k')};
  std::unique_ptr<database::Repository> repo_;
  std::unique_ptr<SessionManager> manager_;
  std::unique_ptr<Handovers> handovers_;
  // Guards sent_, which the send callback fills and the tests read.
  std::mutex sent_mu_;
  std::vector<std::pair<std::string, std::string>> sent_;
};

TEST(HandoverTokenTest, FortyFourCharactersEndingInPadding) {
  RZ_ASSERT_OK_AND_ASSIGN(const std::string a, generateHandoverToken());
  RZ_ASSERT_OK_AND_ASSIGN(const std::string b, generateHandoverToken());
  // 44 characters with a single padding sign are the Base64 form of 32 bytes: ten full groups of
  // three bytes give 40 characters, and the last two bytes give three more and one "=".
  EXPECT_EQ(a.size(), 44u);
  EXPECT_TRUE(a.ends_with("=") && !a.ends_with("=="));
  EXPECT_EQ(a.find_first_of("+/"), std::string::npos) << "URL-safe alphabet";
  EXPECT_NE(a, b);
  EXPECT_EQ(ShortHandoverToken(a), a.substr(0, 16) + "...");
  // A token shorter than the 16 characters kept is shown whole, and the dots are added all the
  // same.
  EXPECT_EQ(ShortHandoverToken("short"), "short...");
}

TEST_F(HandoverTest, PacksTheFirstMessagesUpToTheLimit) {
  const std::string src = Source({}, 120);
  struct Case {
    std::optional<std::int64_t> limit;
    std::size_t want;
  };
  // The source has 120 messages, more than the default of 100, so the default really cuts. An
  // unset limit, 0 and -4 all fall back to 100, while 5 is taken as it is.
  for (const Case& c : {Case{std::nullopt, 100}, Case{0, 100}, Case{-4, 100}, Case{5, 5}}) {
    RZ_ASSERT_OK_AND_ASSIGN(auto created, handovers_->CreateHandover(src, All(c.limit)));
    EXPECT_EQ(created.Context.MessageCount, static_cast<std::int64_t>(c.want));
    const auto data = StoredData(created.HandoverToken);
    ASSERT_EQ(data["messages"].size(), c.want);
    EXPECT_EQ(data["messages"][0]["content"], "m1") << "the first messages, not the latest";
    EXPECT_EQ(data["working_directory"], home_.path().string());
    EXPECT_EQ(data["git_branch"], "feature/x");
    EXPECT_EQ(data["handover_note"], "finish the parser");
    EXPECT_FALSE(created.Context.LastActivity.has_value()) << "the source is not live";
  }
  // The default lifetime is an hour; the stored row holds the token's hash, not the token.
  RZ_ASSERT_OK_AND_ASSIGN(auto created, handovers_->CreateHandover(src, {}));
  const auto lifetime = created.ExpiresAt.Sub(created.CreatedAt);
  // The lifetime may fall up to a minute short of the hour but must not exceed it.
  EXPECT_GT(lifetime, std::chrono::minutes(59));
  EXPECT_LE(lifetime, std::chrono::minutes(60));
  // Searching with the plain token finds no row, although StoredData found the earlier records by
  // their plain tokens: the lookup has to go through the repository, which does the hashing.
  auto raw = pool().QueryRow("SELECT COUNT(*) FROM agent_handovers WHERE handover_token = ?", created.HandoverToken);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->Get<std::int64_t>(0).value(), 0);
}

TEST_F(HandoverTest, StripsBypassModesAndRulesUnlessKept) {
  struct Case {
    std::string mode;
    bool preserve_yolo;
    std::optional<std::string> want_mode;
  };
  // Bypass modes are recognised regardless of letter case and surrounding blanks, and by several
  // names. "plan" is no bypass mode and passes through unchanged. With preserve_yolo set, the
  // bypass mode is kept in its original spelling.
  for (const Case& c : {Case{"BYPASSPERMISSIONS", false, std::nullopt},
                        Case{" dangerously-skip-permissions ", false, std::nullopt},
                        Case{"yolo", false, std::nullopt},
                        Case{"plan", false, "plan"},
                        Case{"bypassPermissions", true, "bypassPermissions"}}) {
    SessionOptions o;
    o.PermissionMode = c.mode;
    // The flag is set in every case, so its presence in the record depends on preserve_yolo alone.
    // In the "plan" case the mode survives while this flag is still removed.
    o.DangerouslySkipPermissions = true;
    o.AlwaysAllowRules = std::vector<AlwaysAllowRule>{AlwaysAllowRule{.ID = "r1", .Tool = "Read", .MatchMode = "exact"}};
    o.APIKey = "sk-secret-provider-key";
    HandoverOptions h;
    h.PreserveYOLOMode = c.preserve_yolo;
    RZ_ASSERT_OK_AND_ASSIGN(auto created, handovers_->CreateHandover(Source(o), h));
    const auto data = StoredData(created.HandoverToken);
    const auto& options = data["session_metadata"]["options"];
    if (c.want_mode) {
      EXPECT_EQ(options["permission_mode"], *c.want_mode) << c.mode;
    } else {
      EXPECT_FALSE(options.contains("permission_mode")) << c.mode;
    }
    EXPECT_EQ(options.contains("dangerously_skip_permissions"), c.preserve_yolo) << c.mode;
    // The rules have a switch of their own, PreserveAlwaysAllowRules, which stays off here.
    // Keeping the bypass mode must not bring the rules along.
    EXPECT_FALSE(options.contains("always_allow_rules")) << c.mode;
    // The provider key travels sealed, as stored options carry it, never in clear.
    const std::string text = base::json::Dump(data);
    // The whole record is searched and not just the api_key field, so a clear copy anywhere in it
    // would be found.
    EXPECT_EQ(text.find("sk-secret-provider-key"), std::string::npos);
    EXPECT_TRUE(options["api_key"].get<std::string>().starts_with("enc:"));
  }
}

TEST_F(HandoverTest, CallerNotSignedInCarriesNoPermissions) {
  SessionOptions o;
  o.PermissionMode = "bypassPermissions";
  o.AlwaysAllowRules = std::vector<AlwaysAllowRule>{AlwaysAllowRule{.ID = "r1", .Tool = "Read", .MatchMode = "exact"}};
  HandoverOptions h;
  h.PreserveYOLOMode = h.PreserveAlwaysAllowRules = true;
  // The first argument says whether the caller is signed in. False outweighs both preserve
  // options, and the reply reports this through PermissionsCarried.
  RZ_ASSERT_OK_AND_ASSIGN(auto created, handovers_->CreateHandoverFor(false, h, Source(o)));
  EXPECT_FALSE(created.PermissionsCarried);
  const auto options = StoredData(created.HandoverToken)["session_metadata"]["options"];
  EXPECT_FALSE(options.contains("permission_mode"));
  EXPECT_FALSE(options.contains("always_allow_rules"));

  // The same options with a signed-in caller show that it was the caller, not the options, that
  // made the difference.
  RZ_ASSERT_OK_AND_ASSIGN(auto carried, handovers_->CreateHandoverFor(true, h, Source(o)));
  EXPECT_TRUE(carried.PermissionsCarried);
}

TEST_F(HandoverTest, AcceptCreatesOwnedChildSessionOnceEvenWhenRacing) {
  SessionOptions o;
  o.APIKey = "sk-provider";
  o.Model = "opus";
  RZ_ASSERT_OK(pool().Exec("INSERT INTO users (username, password_hash) VALUES ('alice', 'x')"));
  const std::string src = Source(o, 30, "alice");
  RZ_ASSERT_OK_AND_ASSIGN(auto created, handovers_->CreateHandover(src, All()));

  constexpr int kRacers = 4;
  std::atomic<int> won{0};
  // Each racer writes only to its own slot in errors and replies, so these need no lock; the
  // shared counter is atomic.
  std::vector<std::string> errors(kRacers);
  std::vector<HandoverAcceptedMessage> replies(kRacers);
  {
    // A jthread joins when it is destroyed, so the end of this block waits for all racers. Only
    // after that may the counter and the slots be read without synchronisation.
    std::vector<std::jthread> racers;
    for (int i = 0; i < kRacers; ++i) {
      racers.emplace_back([&, i] {
        auto r = handovers_->applyHandover(Accept(created.HandoverToken));
        if (r.ok()) {
          replies[i] = *r;
          ++won;
        } else {
          errors[i] = r.error().message();
        }
      });
    }
  }
  ASSERT_EQ(won.load(), 1);
  HandoverAcceptedMessage reply;
  for (int i = 0; i < kRacers; ++i) {
    // A loser has left its error text, so the empty slot belongs to the winner. Every loser must
    // get the same refusal, whatever point of the race it reached.
    if (errors[i].empty()) {
      reply = replies[i];
    } else {
      EXPECT_EQ(errors[i], "handover already consumed");
    }
  }
  // The count tells how many messages the record holds, all 30 being under the default limit; it
  // does not mean that rows were written to the new session.
  EXPECT_EQ(reply.MessagesImported, 30);
  EXPECT_TRUE(Transcript(reply.SessionID).empty()) << "messages stay in the record";
  EXPECT_EQ(reply.ContextRestored.GitBranch, "feature/x");
  EXPECT_EQ(reply.ContextRestored.Provider, "anthropic");
  EXPECT_EQ(reply.SessionRecord.Options.ParentSessionID, src);
  // The handover note becomes the child's context summary.
  EXPECT_EQ(reply.SessionRecord.Options.ContextSummary, "finish the parser");
  // Owned like its source, so no other user can take it over.
  EXPECT_EQ(reply.SessionRecord.OwnerUserID, "alice");
  RZ_ASSERT_OK_AND_ASSIGN(auto live, manager_->GetSession(reply.SessionID));
  EXPECT_EQ(live->Options.APIKey, "sk-provider") << "the sealed key opens again";
  base::json::Value sent = reply;
  // The live session holds the opened provider key, but the reply goes out to a client, so its
  // JSON form must leave the key out.
  EXPECT_FALSE(sent["session"]["options"].contains("api_key"));

  auto again = handovers_->applyHandover(Accept(created.HandoverToken));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "handover already consumed");
  RZ_ASSERT_OK_AND_ASSIGN(auto row, repo_->Handover.GetHandoverByToken(created.HandoverToken));
  // Being consumed does not remove the row: it names the session that won, which ties the single
  // claim to the reply checked above.
  EXPECT_EQ(row.ConsumedBySession, reply.SessionID);
  EXPECT_TRUE(sent_.empty()) << "no auto start asked";
}

// A refused acceptance must not consume the token, or a mistyped target would cost the user the
// handover. The same token is therefore tried with a bad target first and with a good one
// afterwards.
TEST_F(HandoverTest, RefusalsLeaveTheTokenAsItWas) {
  const std::string src = Source();
  RZ_ASSERT_OK_AND_ASSIGN(auto created, handovers_->CreateHandover(src, {}));

  auto unknown = handovers_->applyHandover(Accept("tooShort"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error().message().starts_with("handover not found")) << unknown.error().message();

  AcceptHandoverRequest into = Accept(created.HandoverToken);
  // A fresh UUID is well formed but belongs to no session, so the refusal is about the target and
  // not about the format.
  into.ExistingSessionID = base::NewUUID();
  auto missing = handovers_->applyHandover(into);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "target session not found");

  // Still usable: accepted into a live session, which it leaves unchanged.
  SessionOptions live_options;
  live_options.WorkingDirectory = home_.path().string();
  RZ_ASSERT_OK_AND_ASSIGN(auto live, manager_->CreateSession(base::NewUUID(), live_options));
  into.ExistingSessionID = live->ID;
  // Auto start is asked for on purpose, to show that it has no effect on an existing session.
  into.AutoStart = true;
  RZ_ASSERT_OK_AND_ASSIGN(auto reply, handovers_->applyHandover(into));
  EXPECT_EQ(reply.SessionID, live->ID);
  EXPECT_EQ(reply.MessagesImported, 0);
  EXPECT_EQ(reply.SessionRecord.Status, "idle") << "an existing session is never auto-started";
  EXPECT_TRUE(sent_.empty());
}

TEST_F(HandoverTest, ExpiredHandoverIsRefused) {
  RZ_ASSERT_OK_AND_ASSIGN(auto created, handovers_->CreateHandover(Source(), {}));
  // Moving the stored expiry a minute into the past avoids waiting for it. The time is written in
  // UTC with the stored format so that it reads back like a normal row; no WHERE is needed, as
  // this test has created a single handover.
  RZ_ASSERT_OK(pool().Exec("UPDATE agent_handovers SET expires_at = ?",
                           base::FormatStoredTime(base::Time::Now().Add(-std::chrono::minutes(1)).UTC())));
  auto r = handovers_->applyHandover(Accept(created.HandoverToken));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "handover expired");
}

// Permissions cross a handover only when both sides agree: the creator packs them with the
// preserve options, and the acceptor keeps them with KeepPermissions. Here the creator agrees both
// times and only the acceptor's choice changes.
TEST_F(HandoverTest, AcceptDropsCarriedPermissionsUnlessKept) {
  SessionOptions o;
  o.DangerouslySkipPermissions = true;
  o.AlwaysAllowRules = std::vector<AlwaysAllowRule>{AlwaysAllowRule{.ID = "r1", .Tool = "Read", .MatchMode = "exact"}};
  HandoverOptions keep;
  keep.PreserveYOLOMode = keep.PreserveAlwaysAllowRules = true;
  const std::string src = Source(o);

  RZ_ASSERT_OK_AND_ASSIGN(auto dropped, handovers_->CreateHandover(src, keep));
  AcceptHandoverRequest plain = Accept(dropped.HandoverToken);
  plain.NewSessionConfig = SessionOptions{};
  plain.NewSessionConfig->PermissionMode = "bypassPermissions";  // never taken from the configuration
  RZ_ASSERT_OK_AND_ASSIGN(auto reply, handovers_->applyHandover(plain));
  EXPECT_FALSE(reply.SessionRecord.Options.DangerouslySkipPermissions.has_value());
  EXPECT_FALSE(reply.SessionRecord.Options.AlwaysAllowRules.has_value());
  EXPECT_FALSE(reply.SessionRecord.Options.PermissionMode.has_value());
  // Acceptance also rewrites the record, so the dropped permissions cannot be read from it later.
  EXPECT_FALSE(StoredData(dropped.HandoverToken)["session_metadata"]["options"].contains("dangerously_skip_permissions"))
      << "the stored record was replaced by the stripped one";

  // The first token is spent, so the second half needs a handover of its own from the same source.
  RZ_ASSERT_OK_AND_ASSIGN(auto kept, handovers_->CreateHandover(src, keep));
  AcceptHandoverRequest keeping = Accept(kept.HandoverToken);
  keeping.KeepPermissions = true;
  RZ_ASSERT_OK_AND_ASSIGN(auto kept_reply, handovers_->applyHandover(keeping));
  EXPECT_EQ(kept_reply.SessionRecord.Options.DangerouslySkipPermissions, true);
}

TEST_F(HandoverTest, AutoStartSendsTheContinuationPrompt) {
  RZ_ASSERT_OK_AND_ASSIGN(auto created, handovers_->CreateHandover(Source(), All()));
  AcceptHandoverRequest r = Accept(created.HandoverToken);
  r.AutoStart = true;
  // True marks the caller as signed in, which is what allows the prompt to be sent; compare the
  // next test, where false turns the same request into a proposal.
  RZ_ASSERT_OK_AND_ASSIGN(auto reply, handovers_->AcceptHandoverFor(true, r));
  EXPECT_EQ(reply.SessionRecord.Status, "processing");
  // The reply can already say "processing" before the prompt has reached the recorder, so the test
  // polls under the lock.
  ASSERT_TRUE(platform::testing::WaitUntil([&] {
    std::lock_guard lock(sent_mu_);
    return !sent_.empty();
  }));
  std::lock_guard lock(sent_mu_);
  EXPECT_EQ(sent_[0].first, reply.SessionID);
  // The note fills the context part of the prompt. Without a note or other context the prompt
  // shrinks to its closing request, as the next test shows.
  EXPECT_EQ(sent_[0].second,
            "I've received a handover from another session with the following context:\n\nfinish the parser"
            "\n\nPlease continue working on the tasks from this session.");
}

// The request asks for everything a caller who is not signed in may not have: a start, kept
// permissions and a bypass flag in the configuration. The acceptance itself still succeeds, but
// idle and without the flag.
TEST_F(HandoverTest, CallerNotSignedInGetsAnIdleSessionWithTheProposal) {
  RZ_ASSERT_OK_AND_ASSIGN(auto created, handovers_->CreateHandover(Source(), {}));
  AcceptHandoverRequest r = Accept(created.HandoverToken);
  r.AutoStart = true;
  r.KeepPermissions = true;
  r.NewSessionConfig = SessionOptions{};
  r.NewSessionConfig->DangerouslySkipPermissions = true;
  RZ_ASSERT_OK_AND_ASSIGN(auto reply, handovers_->AcceptHandoverFor(false, r));
  EXPECT_EQ(reply.SessionRecord.Status, "idle");
  EXPECT_FALSE(reply.SessionRecord.Options.DangerouslySkipPermissions.has_value());

  const auto transcript = Transcript(reply.SessionID);
  ASSERT_EQ(transcript.size(), 1u);
  EXPECT_EQ(transcript[0].Role, "system");
  // The proposal is the first row of an otherwise empty transcript, and the live session's
  // MessageCount must agree with it.
  EXPECT_EQ(transcript[0].Sequence, 1);
  EXPECT_EQ(transcript[0].Content,
            "📨 Handover prompt waiting for you (proposed by an API-key client, not sent). Review it, and send it "
            "yourself if you want this session to start:\n\nPlease continue working on the tasks from the previous "
            "session.");
  RZ_ASSERT_OK_AND_ASSIGN(auto live, manager_->GetSession(reply.SessionID));
  EXPECT_EQ(live->MessageCount, 1);
  std::lock_guard lock(sent_mu_);
  EXPECT_TRUE(sent_.empty()) << "never sent to the agent";
}

TEST_F(HandoverTest, AgentHandsOverOnlyItsOwnSessionWithinLimits) {
  // 520 messages are stored so that the cap of 500 can be told apart from simply packing
  // everything.
  const std::string src = Source({}, 520);
  const std::string other = Source();

  auto refused = handovers_->CreateHandoverForAgent(other, std::nullopt, std::nullopt, "", src);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "an agent can only create a handover of its own session");
  // The predicate singles out the refusal of a foreign session; a malformed ID, tested next, is an
  // error of another kind.
  EXPECT_TRUE(IsOwnSessionRefusal(refused.error()));
  auto bad = handovers_->CreateHandoverForAgent("abc", std::nullopt, std::nullopt, "", src);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid session_id");
  EXPECT_FALSE(IsOwnSessionRefusal(bad.error()));

  // An empty session ID stands for the agent's own session. Both numbers lie above their caps and
  // are lowered without an error, to 500 messages and to 1440 minutes, which is one day.
  RZ_ASSERT_OK_AND_ASSIGN(auto capped, handovers_->CreateHandoverForAgent("", 10000, 100000, "note", src));
  EXPECT_EQ(capped.Context.MessageCount, 500);
  EXPECT_FALSE(capped.PermissionsCarried);
  EXPECT_GT(capped.ExpiresAt.Sub(capped.CreatedAt), std::chrono::minutes(1439));
  EXPECT_LE(capped.ExpiresAt.Sub(capped.CreatedAt), std::chrono::minutes(1440));
  // Naming its own session explicitly is allowed too. Zero and an absent value both give the
  // defaults, not an empty handover.
  RZ_ASSERT_OK_AND_ASSIGN(auto defaults, handovers_->CreateHandoverForAgent(src, 0, std::nullopt, "", src));
  EXPECT_EQ(defaults.Context.MessageCount, 100);

  // The agent asks for a start, but an agent cannot start another session: the prompt comes back
  // as pending and is shown in the new transcript, naming the proposing session.
  RZ_ASSERT_OK_AND_ASSIGN(auto accepted, handovers_->AcceptHandoverForAgent(capped.HandoverToken, true, "", src));
  EXPECT_FALSE(accepted.Started);
  EXPECT_EQ(accepted.PendingPrompt,
            "I've received a handover from another session with the following context:\n\nnote\n\nPlease continue "
            "working on the tasks from this session.");
  EXPECT_EQ(accepted.Note,
            "The new session was created idle. The proposed first prompt was NOT sent; it is shown in the new session "
            "for the user to review and send.");
  const auto transcript = Transcript(accepted.Accepted.SessionID);
  ASSERT_EQ(transcript.size(), 1u);
  EXPECT_TRUE(transcript[0].Content.starts_with("📨 Handover prompt waiting for you (proposed by session " + src));

  // Without a start being asked for there is nothing to propose, so the pending prompt and the
  // transcript both stay empty and the note to the agent is worded differently.
  RZ_ASSERT_OK_AND_ASSIGN(auto quiet, handovers_->AcceptHandoverForAgent(defaults.HandoverToken, false, "  ", src));
  EXPECT_TRUE(quiet.PendingPrompt.empty());
  EXPECT_EQ(quiet.Note,
            "The new session was created idle. Nothing was sent to it: the user reviews and starts it in Rezaza.");
  EXPECT_TRUE(Transcript(quiet.Accepted.SessionID).empty());
}

}  // namespace
}  // namespace rezaza::server::agents
