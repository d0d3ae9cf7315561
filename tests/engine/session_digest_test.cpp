// Session digests: the texts (prompt, transcript, answer cleaning) and the service's
// queueing and throttles over a real database file, with a scripted generator.
#include "engine/agent_session.h"
#include "engine/session_digest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json_codec.h"
#include "llmclient/types.h"
#include "session_test_support.h"
#include "testing/status_matchers.h"

namespace rezaza::server::agents {
namespace {

using namespace std::chrono_literals;

TEST(DigestTextTest, VersionMessageCount) {
  struct Case {
    std::string_view version;
    std::int64_t want;
  };
  // The count is the part before the colon, or the whole text when there is none. It has to be all
  // digits: "3a:idle" gives 0, not 3, and so does an empty count.
  for (auto [version, want] : {Case{"12:idle", 12}, Case{"1:idle", 1}, Case{"7", 7}, Case{"x:idle", 0},
                               Case{"", 0}, Case{":idle", 0}, Case{"3a:idle", 0}}) {
    EXPECT_EQ(internal::versionMessageCount(version), want) << version;
  }
}

TEST(DigestTextTest, CleansSummaryAndTags) {
  std::string long_summary(150, 'a');
  long_summary += "  " + std::string(48, 'b');  // 200 characters with a blank run inside
  // Tabs, newlines and repeated blanks each become one blank, and the ends are trimmed.
  DigestAnswer cleaned = internal::cleanDigest({.Summary = "  Fixing\n\tthe   build  ", .Tags = {}});
  EXPECT_EQ(cleaned.Summary, "Fixing the build");

  // 159 characters end right after the first blank: it is trimmed before the ellipsis.
  cleaned = internal::cleanDigest({.Summary = long_summary, .Tags = {}});
  // Blank runs shrink before the length is measured, so 200 characters become 199. The cut then
  // keeps 159 of them, 150 a's + 1 blank + 8 b's, and the ellipsis brings the summary to 160.
  EXPECT_EQ(cleaned.Summary, std::string(150, 'a') + " " + std::string(8, 'b') + "…");
  cleaned = internal::cleanDigest({.Summary = std::string(200, 'x'), .Tags = {}});
  EXPECT_EQ(cleaned.Summary, std::string(159, 'x') + "…");
  // 160 is the longest summary that passes uncut; the longer ones above end at the same length, as
  // 159 characters and the ellipsis.
  cleaned = internal::cleanDigest({.Summary = std::string(160, 'x'), .Tags = {}});
  EXPECT_EQ(cleaned.Summary, std::string(160, 'x'));

  // Duplicates are found after normalising: "#Bug Fix" loses its mark, is lowercased and
  // hyphenated, and then equals "bug-fix", so one of the two remains.
  cleaned = internal::cleanDigest({.Summary = "s", .Tags = {"#Bug Fix", "bug-fix", "Deploy!"}});
  EXPECT_EQ(cleaned.Tags, (std::vector<std::string>{"bug-fix", "deploy"}));
  // "--" has nothing left after cleaning and the 25-byte tag is dropped, not shortened. Neither
  // uses up one of the four places, so "api" still fits and "extra", the fifth usable tag, is left
  // out.
  cleaned = internal::cleanDigest(
      {.Summary = "s", .Tags = {"--", "  # auth ", "a-very-long-tag-of-25-byt", "db", "ui", "api", "extra"}});
  EXPECT_EQ(cleaned.Tags, (std::vector<std::string>{"auth", "db", "ui", "api"}));
}

TEST(DigestTextTest, ParsesTheObjectInsideAReply) {
  // The object is found between lines of prose, and the braces inside the summary string must not
  // end it early.
  RZ_ASSERT_OK_AND_ASSIGN(auto answer,
                          internal::parseDigest("Here you go:\n{\"summary\": \"Fixing {x}\",\n \"tags\": [\"a\"]}\nDone."));
  EXPECT_EQ(answer.Summary, "Fixing {x}");
  EXPECT_EQ(answer.Tags, std::vector<std::string>{"a"});

  RZ_ASSERT_ERROR_AND_ASSIGN(auto none, internal::parseDigest("no object here"));
  EXPECT_EQ(none.message(), "no JSON object in reply");
  // An object with a field of the wrong type is an error of its own, distinct from a reply that
  // has no object.
  RZ_ASSERT_ERROR_AND_ASSIGN(auto kind, internal::parseDigest("{\"summary\": 3}"));
  EXPECT_NE(kind.message().find("cannot unmarshal number"), std::string::npos) << kind.message();
}

TEST(DigestTextTest, AnswerAndRequestJSON) {
  // Half a second is given as 500000000 ns and comes out as ".5Z", without trailing zeros. Pending
  // is false here and is left out of the text altogether.
  SessionDigest digest{.SessionID = "S", .Summary = "x", .Tags = {"a"}, .Version = "2:idle",
                       .UpdatedAt = base::Unix(1700000000, 500000000).UTC(), .Pending = false};
  RZ_ASSERT_OK_AND_ASSIGN(auto text, base::json::Marshal(base::json::Value(digest)));
  EXPECT_EQ(text,
            R"({"session_id":"S","summary":"x","tags":["a"],"version":"2:idle","updated_at":"2023-11-14T22:13:20.5Z"})");
  digest.Pending = true;
  RZ_ASSERT_OK_AND_ASSIGN(text, base::json::Marshal(base::json::Value(digest)));
  // A true flag is written as the last field, after updated_at.
  EXPECT_TRUE(text.ends_with(R"(,"pending":true})")) << text;

  RZ_ASSERT_OK_AND_ASSIGN(auto request, base::json::DecodeText<DigestRequest>(R"({"id":"abc","version":"3:idle"})"));
  EXPECT_EQ(request.ID, "abc");
  EXPECT_EQ(request.Version, "3:idle");
}

TEST(DigestTextTest, PromptText) {
  // The empty activity shows up as "-" in the prompt, so its section is never blank.
  DigestInput input{.Project = "rezaza", .Branch = "main", .Status = "idle", .Task = "Fix it", .Activity = "",
                    .KnownTags = {"auth", "ui"}};
  const std::string want =
      "Project: rezaza (branch main)\nStatus: idle\n"
      "Tags already used on other sessions (reuse one when it fits): auth, ui\n"
      "\n<first_request>\nFix it\n</first_request>\n\n<recent_activity>\n-\n</recent_activity>\n\n"
      "Write a JSON object with:\n"
      "- \"summary\": one sentence, at most 120 characters, saying what the agent is working on and where it is "
      "at, e.g. \"Fixing flaky Codex tests; race found in codex_subagents, patch in progress\". No preamble, no "
      "\"The agent\".\n"
      "- \"tags\": 2 to 4 short lowercase topic tags (one or two words, hyphenated), such as \"auth\", \"deploy\", "
      "\"frontend\", \"bug-fix\". Describe the work, not the status.\n"
      "Reply with only the JSON object.";
  EXPECT_EQ(internal::digestPrompt(input), want);
  // An empty input drops the branch and the line of known tags entirely, while project, status and
  // first request each fall back to "-".
  EXPECT_TRUE(internal::digestPrompt({}).starts_with("Project: -\nStatus: -\n\n<first_request>\n-\n"));
}

// Content may be plain text or a JSON array of blocks; tool calls are JSON in their own field, as
// the transcript test below uses them.
MessageRecord Msg(std::string role, std::string content, std::string tool_uses = "") {
  MessageRecord r;
  r.Role = std::move(role);
  r.Content = std::move(content);
  r.ToolUses = std::move(tool_uses);
  return r;
}

TEST(DigestTextTest, TranscriptTail) {
  // The array content gives one line, "On it": its tool_use block and its blank text block are
  // skipped. Tool lines come from the separate tool_uses text, with the command added when the
  // input has one. A role other than user or assistant keeps its own name as the label.
  std::vector<MessageRecord> messages = {
      Msg("user", "  Please   fix\nthe build "),
      Msg("assistant", R"([{"type":"text","text":"On it"},{"type":"tool_use","text":"x"},{"type":"text","text":"  "}])",
          R"([{"name":"Bash","input":{"command":"make   test"}},{"name":"TodoWrite","input":{}}])"),
      Msg("tool", "result text"),
  };
  EXPECT_EQ(internal::transcriptTail(messages, 6000),
            "User: Please fix the build\nAgent: On it\nTool: Bash make test\nTool: TodoWrite\ntool: result text");
  // Only the newest lines that fit: 18 + 1 + 17 = 36 bytes.
  EXPECT_EQ(internal::transcriptTail(messages, 36), "Tool: TodoWrite\ntool: result text");

  // One very long message: its line (cut to 600 characters) is there although it is longer
  // than the limit.
  std::vector<MessageRecord> long_one = {Msg("user", "old"), Msg("assistant", std::string(9000, 'z'))};
  // The older "User: old" line is gone because the newest line has already used up the limit.
  EXPECT_EQ(internal::transcriptTail(long_one, 100), "Agent: " + std::string(600, 'z') + "…");
}

// A generator whose answers the test scripts; it can be held so that jobs stay running.
class ScriptedGenerator {
 public:
  // The returned function keeps a pointer to this object, so the generator has to outlive the
  // service that calls it.
  DigestGenerator Fn() {
    return [this](const base::ContextPtr&, const DigestInput& input) -> base::Result<DigestAnswer> {
      std::unique_lock lock(mu_);
      // The call is recorded before the wait below, so WaitCalls can see a job that is still held.
      inputs_.push_back(input);
      ++calls_;
      // WaitCalls and held jobs share one condition variable, so notify_all is needed: notify_one
      // could wake a waiter whose condition is still false.
      cv_.notify_all();
      // Waiting gives up the mutex, so several workers can be held here at once and the test can
      // still read the counters.
      cv_.wait(lock, [&] { return !held_; });
      // An empty error text stands for success, so a scripted failure needs a message.
      if (!error_.empty()) return base::Error(error_);
      return answer_;
    };
  }
  void Hold(bool held) {
    std::lock_guard lock(mu_);
    held_ = held;
    cv_.notify_all();
  }
  void Answer(DigestAnswer answer, std::string error = "") {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
    error_ = std::move(error);
  }
  bool WaitCalls(int n) {
    std::unique_lock lock(mu_);
    // The comparison is "at least n", so a job that arrives early does no harm. After 10 s the
    // wait gives up and returns false, which lets the test fail instead of hanging.
    return cv_.wait_for(lock, 10s, [&] { return calls_ >= n; });
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The input is copied under the lock because a worker may append to the vector, and move its
  // elements, at any moment.
  DigestInput input(int i) {
    std::lock_guard lock(mu_);
    return inputs_.at(static_cast<std::size_t>(i));
  }

 private:
  // Guards every field below; the workers and the test thread both use them.
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int calls_ = 0;
  std::vector<DigestInput> inputs_;
  DigestAnswer answer_{.Summary = "Working", .Tags = {"x"}};
  std::string error_;
};

class DigestServiceTest : public testing::SessionDbTest {
 protected:
  void SetUp() override {
    SessionDbTest::SetUp();
    service_ = NewSessionDigestService(pool(), store_.get(), gen_.Fn());
    // Throttle times are read from now_, which stands still until Advance moves it, so minutes
    // pass without waiting. The lock lets the service ask for the time on another thread while the
    // test changes it.
    service_->SetNowForTesting([this] {
      std::lock_guard lock(clock_mu_);
      return now_;
    });
  }
  void TearDown() override {
    // Held jobs are released first, since a worker blocked in the generator could not finish while
    // the service is destroyed. The service goes next because it uses the pool and store that the
    // base class takes down.
    gen_.Hold(false);
    service_.reset();
    SessionDbTest::TearDown();
  }
  void Advance(std::chrono::seconds d) {
    std::lock_guard lock(clock_mu_);
    now_ = now_.Add(d);
  }
  // Polls until the session's job has ended (no longer pending).
  void WaitIdle(const std::string& id, const std::string& version) {
    for (int i = 0; i < 1000; ++i) {
      // Passing false asks without queueing, so polling cannot start the next job itself.
      auto got = service_->Digests({{id, version}}, false);
      // A missing entry also counts as ended: a job that failed with no earlier digest leaves
      // nothing to report.
      if (!got.contains(id) || !got[id].Pending) return;
      std::this_thread::sleep_for(5ms);
    }
    FAIL() << "job of " << id << " did not end";
  }

  ScriptedGenerator gen_;
  std::mutex clock_mu_;
  base::Time now_ = base::Time::Now();
  std::unique_ptr<SessionDigestService> service_;
};

TEST_F(DigestServiceTest, GeneratesStoresAndAnswersTheStoredDigest) {
  // The trailing slash is deliberate: the project name has to come out as "shop", not as an empty
  // last part.
  std::string id = AddSession("idle", R"({"working_directory":"/home/u/src/shop/"})");
  RZ_ASSERT_OK(store_->SaveMessage(Message(id, 1, "user", "Add a cart page")));
  RZ_ASSERT_OK(store_->SaveMessage(Message(id, 2, "assistant", "Adding it")));
  gen_.Answer({.Summary = "  Adding   the cart page ", .Tags = {"#Frontend", "frontend", "Cart!"}});

  // The first poll answers at once with a pending entry that has no summary yet; the text arrives
  // with a later poll.
  auto first = service_->Digests({{id, "2:idle"}}, true);
  ASSERT_TRUE(first.contains(id));
  EXPECT_TRUE(first[id].Pending);
  EXPECT_TRUE(first[id].Summary.empty());
  ASSERT_TRUE(gen_.WaitCalls(1));
  WaitIdle(id, "2:idle");

  DigestInput input = gen_.input(0);
  EXPECT_EQ(input.Project, "shop");
  EXPECT_EQ(input.Status, "idle");
  EXPECT_EQ(input.Task, "Add a cart page");
  EXPECT_EQ(input.Activity, "User: Add a cart page\nAgent: Adding it");

  // The same version again, much later: the stored digest, nothing queued.
  Advance(1000s);
  // The id is asked for in upper case: the lookup ignores case, but the answer is keyed and
  // labelled with the id as the caller wrote it.
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto again = service_->Digests({{upper, "2:idle"}}, true);
  ASSERT_TRUE(again.contains(upper));
  EXPECT_EQ(again[upper].SessionID, upper);
  EXPECT_EQ(again[upper].Summary, "Adding the cart page");
  EXPECT_EQ(again[upper].Tags, (std::vector<std::string>{"frontend", "cart"}));
  EXPECT_EQ(again[upper].Version, "2:idle");
  EXPECT_FALSE(again[upper].Pending);
  // 1000 s is past the 180 s throttle, so the unchanged version is what keeps a second job from
  // being queued.
  EXPECT_EQ(gen_.calls(), 1);

  // Known tags of later prompts come from the stored digests.
  std::string other = AddSession();
  RZ_ASSERT_OK(store_->SaveMessage(Message(other, 1, "user", "x")));
  service_->Digests({{other, "5:idle"}}, true);
  ASSERT_TRUE(gen_.WaitCalls(2));
  // The tags were stored as frontend, cart and reach the prompt in alphabetical order.
  EXPECT_EQ(gen_.input(1).KnownTags, (std::vector<std::string>{"cart", "frontend"}));
}

TEST_F(DigestServiceTest, SkipsWhatShouldNotBeQueued) {
  std::string id = AddSession();
  // A count of 1 is too low to queue, while the tests around this one queue from 2. The second id
  // has a high enough count but is not a UUID.
  auto got = service_->Digests({{id, "1:idle"}, {"not-a-uuid", "9:idle"}}, true);
  EXPECT_TRUE(got.empty());
  got = service_->Digests({{id, "9:idle"}}, false);  // no digest, no job, no regeneration
  EXPECT_TRUE(got.empty());
  // Gives a wrongly queued job time to reach the generator before the calls are counted.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(gen_.calls(), 0);
}

TEST_F(DigestServiceTest, ThrottlesAfterAStoredDigestAndAfterAFailure) {
  std::string id = AddSession();
  RZ_ASSERT_OK(store_->SaveMessage(Message(id, 1, "user", "go")));
  service_->Digests({{id, "3:idle"}}, true);
  ASSERT_TRUE(gen_.WaitCalls(1));
  WaitIdle(id, "3:idle");

  // A new version 100 s after the digest was stored waits until 180 s have passed.
  Advance(100s);
  // The version is new but the stored digest is 100 s old, so the entry comes back without a job.
  EXPECT_FALSE(service_->Digests({{id, "4:idle"}}, true)[id].Pending);
  // 100 + 81 = 181 s, just past the 180 s limit.
  Advance(81s);
  EXPECT_TRUE(service_->Digests({{id, "4:idle"}}, true)[id].Pending);
  // The generator counts a call and copies its answer under one lock, so once this returns, the
  // scripted error below cannot reach the second job.
  ASSERT_TRUE(gen_.WaitCalls(2));

  // A failed first generation of another session: the next try waits 300 s.
  std::string fresh = AddSession();
  RZ_ASSERT_OK(store_->SaveMessage(Message(fresh, 1, "user", "go")));
  gen_.Answer({}, "no JSON object in reply");
  EXPECT_TRUE(service_->Digests({{fresh, "2:idle"}}, true)[fresh].Pending);
  ASSERT_TRUE(gen_.WaitCalls(3));
  WaitIdle(fresh, "2:idle");
  // 299 s stays under the limit and 2 more make 301. In between, the answer is empty, not just
  // idle, because the failure stored no digest.
  Advance(299s);
  EXPECT_TRUE(service_->Digests({{fresh, "2:idle"}}, true).empty());
  Advance(2s);
  EXPECT_TRUE(service_->Digests({{fresh, "2:idle"}}, true)[fresh].Pending);
}

TEST_F(DigestServiceTest, AFullQueueDropsTheRequestUnmarked) {
  gen_.Hold(true);
  std::vector<std::string> ids;
  // Enough sessions for one job per worker, a full queue and one request too many.
  for (std::size_t i = 0; i < kDigestQueueCapacity + kDigestWorkers + 1; ++i) ids.push_back(AddSession());
  // The two workers take a job each and stay in the generator.
  service_->Digests({{ids[0], "2:idle"}, {ids[1], "2:idle"}}, true);
  // Both jobs must have left the queue before it is filled; one still waiting there would take a
  // place and the last of the fill would be dropped.
  ASSERT_TRUE(gen_.WaitCalls(2));
  std::vector<DigestRequest> fill;
  // With two workers, the ids from 2 up to the one before last number exactly the queue's
  // capacity.
  for (std::size_t i = 2; i < ids.size() - 1; ++i) fill.push_back({ids[i], "2:idle"});
  EXPECT_EQ(service_->Digests(fill, true).size(), kDigestQueueCapacity);

  const std::string& last = ids.back();
  EXPECT_TRUE(service_->Digests({{last, "2:idle"}}, true).empty());
  // Not marked: once there is room, the next poll queues it.
  gen_.Hold(false);
  // Each poll is itself an attempt to queue; it stops being empty once the request is accepted.
  for (int i = 0; i < 1000 && service_->Digests({{last, "2:idle"}}, true).empty(); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  // The total includes the refused session, so it proves that this one was generated in the end as
  // well.
  EXPECT_TRUE(gen_.WaitCalls(static_cast<int>(ids.size())));
}

TEST_F(DigestServiceTest, AThrowingGeneratorDoesNotStopTheWorkers) {
  auto throwing = NewSessionDigestService(pool(), store_.get(), [](const base::ContextPtr&, const DigestInput&)
                                                                   -> base::Result<DigestAnswer> {
    throw std::runtime_error("boom");
  });
  std::vector<std::string> ids;
  // Three jobs for two workers: if each exception cost a worker, the third job would stay pending
  // for good.
  for (int i = 0; i < 3; ++i) {
    ids.push_back(AddSession());
    RZ_ASSERT_OK(store_->SaveMessage(Message(ids.back(), 1, "user", "go")));
    throwing->Digests({{ids.back(), "2:idle"}}, true);
  }
  for (const auto& id : ids) {
    bool ended = false;
    for (int i = 0; i < 1000 && !ended; ++i) {
      // A failed job leaves no digest, so an empty answer means that it has ended.
      ended = throwing->Digests({{id, "2:idle"}}, false).empty();
      if (!ended) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(ended) << id;
  }
}

}  // namespace
}  // namespace rezaza::server::agents
