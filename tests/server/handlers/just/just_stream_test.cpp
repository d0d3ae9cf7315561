// Following a job's output as an event stream, with the real `just`.
#include <mutex>

#include <gtest/gtest.h>

#include "just_fixture.h"

namespace rezaza::server::handlers {
namespace {

using testing_just::json;
using testing_just::Reply;

// Reads the stream route of a job in three situations: after the job has ended, while it runs, and
// when the client goes away in the middle. An ended job's stream is short enough to compare as a
// whole body. The other two tests use a streaming client with callbacks, because they must act
// while the response is still open. In those the login cookie is set on the request by hand.
class JustStreamTest : public testing_just::JustRoutesTest {};
using namespace std::chrono_literals;

// `slow` pauses between its two lines so that the first can be seen on its own, and `ticks` never
// ends, so a test that starts it has to stop it.
constexpr std::string_view kStreamJustfile = R"(hi:
    @echo hi
nothing:
    @true
wait:
    @sleep 30
slow:
    @echo first; sleep 1; echo second
ticks:
    @while true; do echo tick; sleep 0.1; done
)";

TEST_F(JustStreamTest, TheStreamOfAnEndedJobIsItsOutputThenDone) {
  WriteJustfile(std::string(kStreamJustfile));
  struct Case {
    std::string recipe;
    bool stop;
    std::string body;
  };
  // Output and ending are separate events, each closed by a blank line. `nothing` prints nothing,
  // so its output event is left out and only done is sent. The stopped job streams the stop's note
  // as its output, with exit code 0 and status failed.
  const Case cases[] = {
      {"hi", false,
       "data: {\"data\":\"hi\\n\",\"status\":\"completed\",\"type\":\"output\"}\n\n"
       "data: {\"exit_code\":0,\"status\":\"completed\",\"type\":\"done\"}\n\n"},
      {"nothing", false, "data: {\"exit_code\":0,\"status\":\"completed\",\"type\":\"done\"}\n\n"},
      {"wait", true,
       "data: {\"data\":\"\\n--- Stopped by user ---\",\"status\":\"failed\",\"type\":\"output\"}\n\n"
       "data: {\"exit_code\":0,\"status\":\"failed\",\"type\":\"done\"}\n\n"},
  };
  for (const Case& c : cases) {
    Reply r = Run(c.recipe);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string id = r.json_body["job"]["id"];
    // Without the stop, `wait` would hold the test for its 30 s sleep.
    if (c.stop) {
      ASSERT_EQ(Do("POST", JobPath(id) + "/stop").status, 200);
    }
    WaitEnded(id);
    Reply stream = Do("GET", JobPath(id) + "/stream");
    EXPECT_EQ(stream.status, 200) << c.recipe;
    EXPECT_EQ(stream.body, c.body) << c.recipe;
  }
}

TEST_F(JustStreamTest, TheStreamSendsOutputWhileTheJobRuns) {
  WriteJustfile(std::string(kStreamJustfile));
  Reply r = Run("slow");
  ASSERT_EQ(r.status, 200);
  const std::string id = r.json_body["job"]["id"];

  platform::httpclient::Request req{.method = "GET", .url = servers_.back()->url(JobPath(id) + "/stream")};
  req.headers.Set("Cookie", std::string(kLoginCookieName) + "=" + login_token_);
  req.timeout = 20s;
  std::string received;
  std::string type;
  std::optional<std::string> first_seen_while;  // the job's status when the first event came
  // A client of its own, because the data callback makes another request while this one is in the
  // middle of its response.
  platform::httpclient::Client streamer;
  auto res = streamer.Stream(base::Background(), req,
                            {.on_response =
                                 [&](const platform::httpclient::Response& head) {
                                   type = head.headers.Get("Content-Type");
                                   return base::OkStatus();
                                 },
                             .on_data =
                                 [&](std::string_view data) {
                                   received.append(data);
                                   if (!first_seen_while) {
                                     // Asked only once, at the first chunk. The recipe then still
                                     // has a 1 s sleep ahead, so `running` shows that the event
                                     // was sent before the job ended and not collected until then.
                                     first_seen_while = Do("GET", JobPath(id)).json_body["job"]["status"];
                                   }
                                   return base::OkStatus();
                                 }});
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(type, "text/event-stream");
  EXPECT_EQ(first_seen_while, "running");
  EXPECT_TRUE(received.starts_with("data: {\"data\":\"first\\n\",\"status\":\"running\",\"type\":\"output\"}\n\n"))
      << received;
  // Only the data is looked for, since the job may be running or already completed when this event
  // is sent. The text holds just the second line, so an event carries what is new and not the
  // whole output again.
  EXPECT_NE(received.find("\"data\":\"second\\n\""), std::string::npos) << received;
  EXPECT_TRUE(received.ends_with("data: {\"exit_code\":0,\"status\":\"completed\",\"type\":\"done\"}\n\n")) << received;
}

TEST_F(JustStreamTest, AStreamWhoseClientLeftEndsAtItsNextWrite) {
  WriteJustfile(std::string(kStreamJustfile));
  Reply r = Run("ticks");
  ASSERT_EQ(r.status, 200);
  const std::string id = r.json_body["job"]["id"];

  platform::httpclient::Request req{.method = "GET", .url = servers_.back()->url(JobPath(id) + "/stream")};
  req.headers.Set("Cookie", std::string(kLoginCookieName) + "=" + login_token_);
  req.timeout = 20s;
  platform::httpclient::Client streamer;
  auto res = streamer.Stream(base::Background(), req,
                            {.on_response = nullptr,
                             .on_data = [](std::string_view) { return base::Errorf("enough"); }});
  EXPECT_FALSE(res.ok());

  // `ticks` prints about every 0.1 s, so the server soon has something to write to the closed
  // connection; 3 s leaves room for a slow machine.
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (streams_in_flight_.load() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(streams_in_flight_.load(), 0) << "the stream went on polling for a client that left";
  // A client that leaves ends its stream only; the job itself goes on until it is stopped.
  EXPECT_EQ(Do("GET", JobPath(id)).json_body["job"]["status"], "running");
  EXPECT_EQ(Do("POST", JobPath(id) + "/stop").status, 200);
}

}  // namespace
}  // namespace rezaza::server::handlers
