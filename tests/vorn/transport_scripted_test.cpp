// The MCP transport against scripted loopback peers: what the official SDK never sends
// (old protocol versions, odd event streams, empty challenges, long error bodies,
// redirects, silence).
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "fixtures/loopback_server/loopback_server.h"
#include "platform/httpclient/client.h"
#include "testing/status_matchers.h"
#include "vorn/transport.h"

namespace rezaza::vorn {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Sends a whole response in one write. `headers` is pasted in as it stands, so each header in it
// must end with \r\n, and the body length is computed here. Reply(fd, 202, "", "") sends the
// status line, "Content-Length: 0", "Connection: close" and an empty line.
void Reply(int fd, int status, std::string_view headers, std::string_view body) {
  fixtures::SendAll(fd, fmt::format("HTTP/1.1 {} X\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n{}", status,
                                    headers, body.size(), body));
}
// The id is passed as Json so that its type survives: a numeric 3 goes back as 3 and not as "3".
// Answer(3, {{"echo", "ping"}}) yields {"id":3,"jsonrpc":"2.0","result":{"echo":"ping"}}, as the
// library sorts object keys.
std::string Answer(const Json& id, const Json& result) { return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}.dump(); }

// A scripted MCP endpoint. `on` may answer a message itself (returning true); otherwise
// initialize gets `version` and session "s-1", notifications 202, requests {"echo": method}.
class ScriptedMCP {
 public:
  using Hook = std::function<bool(int fd, const fixtures::HttpRequest& req, const Json& msg)>;
  explicit ScriptedMCP(Hook on = nullptr, std::string version = "2025-11-25")
      : on_(std::move(on)), version_(std::move(version)), server_("scripted-mcp", [this](int fd, const auto& req) {
          Serve(fd, req);
        }) {}

  std::string url() const { return fmt::format("http://127.0.0.1:{}/api/v1/mcp", server_.port()); }
  // Returns a copy made under the lock, so a test can read it while handlers go on appending.
  std::vector<Json> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int count(std::string_view method) {
    int n = 0;
    // Works on one snapshot and adds 1 for each match. A message without a method, such as a
    // response, reads as "" and does not match a real method name.
    for (const Json& m : seen()) n += m.value("method", "") == method;
    return n;
  }

 private:
  // Records the message first, then offers it to the hook, then falls back to the default answers.
  // A message the hook handles, or holds up, is therefore still visible in seen() and count().
  void Serve(int fd, const fixtures::HttpRequest& req) {
    const Json msg = Json::parse(req.body, nullptr, false);
    Json record = msg;
    // An absent header becomes a JSON null, which tests compare with nullptr. That keeps "not
    // sent" apart from "sent empty".
    auto header = [&](const char* name) { return req.headers.contains(name) ? Json(req.headers.at(name)) : Json(); };
    // The underscored keys sit beside the message's own members, so one record shows both the
    // JSON-RPC content and the HTTP details.
    record["_session"] = header("mcp-session-id");
    record["_version"] = header("mcp-protocol-version");
    record["_path"] = req.path;
    {
      // The lock ends with this block, before the hook runs. Some hooks block for a long time, and
      // count() must still work meanwhile: one test polls it while initialize is being held.
      std::lock_guard lock(mu_);
      seen_.push_back(record);
    }
    // A hook that returns true has taken over the connection, whether it replied or chose to stay
    // silent.
    if (on_ && on_(fd, req, msg)) return;
    const std::string method = msg.value("method", "");
    if (method == "initialize") {
      return Reply(fd, 200, "Content-Type: application/json\r\nMcp-Session-Id: s-1\r\n",
                   Answer(msg["id"], {{"protocolVersion", version_}, {"capabilities", Json::object()}}));
    }
    // A JSON-RPC message without an id is a notification, so it gets 202 and no body.
    if (!msg.contains("id")) return Reply(fd, 202, "", "");
    Reply(fd, 200, "Content-Type: application/json\r\n", Answer(msg["id"], {{"echo", method}}));
  }

  Hook on_;
  std::string version_;
  std::mutex mu_;
  std::vector<Json> seen_;
  // Its handler uses the hook, the version, the mutex and the list, so it must be built after them
  // and destroyed before them.
  fixtures::LoopbackServer server_;  // Last.
};

class TransportScriptedTest : public ::testing::Test {
 protected:
  platform::httpclient::Client http_;
};

TEST_F(TransportScriptedTest, NegotiatedVersionRidesOnLaterRequests) {
  // An empty error means that the version is accepted and both calls succeed.
  struct Case {
    std::string version, error;
  };
  for (const auto& [version, error] : {Case{"2025-06-18", ""}, Case{"2025-03-26", ""},
                                       Case{"2024-11-05", R"(vorn MCP server negotiated unsupported protocol version "2024-11-05")"},
                                       Case{"", R"(vorn MCP server negotiated unsupported protocol version "")"}}) {
    ScriptedMCP mcp(nullptr, version);
    Transport transport(mcp.url(), http_);
    // The second call shows what the first left behind: an open session is used again, while a
    // refused opening is tried anew.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto got = transport.Call(base::Background(), "tok", "tools/list");
      if (error.empty()) {
        RZ_ASSERT_OK(got);
        EXPECT_EQ(got->view(), R"({"echo":"tools/list"})");
      } else {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().message(), error);
      }
    }
    const std::vector<Json> seen = mcp.seen();
    if (error.empty()) {
      ASSERT_EQ(seen.size(), 4u);  // initialize, initialized, two calls
      // initialize goes out before there is a session or an agreed version, so it carries neither
      // header.
      EXPECT_EQ(seen[0]["_session"], nullptr);
      EXPECT_EQ(seen[0]["_version"], nullptr);
      // The client offers this version in each case. What the server answers is what later
      // requests must carry.
      EXPECT_EQ(seen[0]["params"]["protocolVersion"], "2025-11-25");
      EXPECT_EQ(seen[0]["params"]["clientInfo"]["name"], "rezaza");
      EXPECT_EQ(seen[0]["id"], 1);
      // Starts at 1 because the initialized notification already needs both headers. With
      // "2025-06-18" negotiated, that value is expected here and not the offered "2025-11-25".
      for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i]["_session"], "s-1") << i;
        EXPECT_EQ(seen[i]["_version"], version) << i;
      }
      EXPECT_FALSE(seen[1].contains("id"));
      // Ids count up from 1 and the notification takes none: initialize is 1 and the two calls are
      // 2 and 3.
      EXPECT_EQ(seen[3]["id"], 3);
    } else {
      // Refused each time, and each Call tried to initialize afresh.
      EXPECT_EQ(mcp.count("initialize"), 2);
      // The version is refused before the handshake is completed, so the notification is not sent.
      EXPECT_EQ(mcp.count("notifications/initialized"), 0);
    }
  }
}

TEST_F(TransportScriptedTest, EventStreamWithANotificationFirstAndNoFinalBlankLine) {
  ScriptedMCP mcp([](int fd, const fixtures::HttpRequest&, const Json& msg) {
    if (msg.value("method", "") != "tools/call") return false;
    // dump() gives the id as bare JSON text, so it can be pasted below both as a number and,
    // between quotes, as a string.
    const std::string id = msg["id"].dump();
    // A comment line and two fields that carry no payload. The stream's "id: 7" is an event id and
    // has nothing to do with the JSON-RPC id.
    std::string stream = ": keep-alive\r\nevent: message\r\nid: 7\r\n";
    stream += R"(data: {"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})" "\n\n";
    // The same digits as a string are a different id, so this event must be passed over.
    stream += R"(data: {"jsonrpc":"2.0","id":")" + id + R"(","result":{"wrong":"string id"}})" "\n\n";
    // The answer is one event split over two data lines. They are joined with a newline, which
    // JSON accepts between members, and the second line also leaves out the optional space after
    // the colon.
    stream += R"(data: {"jsonrpc":"2.0","id":)" + id + ",\n";
    stream += R"(data:"result":{"content":[{"type":"text","text":"ok"}]}})";  // no blank line, no line end
    // The media type has mixed case and a parameter, and must still be recognised as an event
    // stream.
    Reply(fd, 200, "Content-Type: Text/Event-Stream; charset=utf-8\r\n", stream);
    return true;
  });
  Transport transport(mcp.url(), http_);
  RZ_ASSERT_OK_AND_ASSIGN(base::RawJson got, transport.Call(base::Background(), "tok", "tools/call",
                                                            base::RawJson(R"({"name":"x"})")));
  EXPECT_EQ(Json::parse(got.view()), Json::parse(R"({"content":[{"type":"text","text":"ok"}]})"));
}

TEST_F(TransportScriptedTest, EventStreamParsing) {
  struct Case {
    std::string name, body, want;  // want: the result's bytes, else the error text
  };
  // This line is longer than the bound by its "data: " prefix plus one byte. A valid answer with
  // the right id follows it in the table, yet the expected outcome is that no response is found.
  const std::string too_long = "data: " + std::string(kMaxEventLineBytes + 1, 'x') + "\n\n";
  for (const auto& [name, body, want] : {
           // Joining the two data lines gives {"jsonrpc":"2.0", then a newline, then
           // "id":5,"result":7}, whose result is the bytes 7.
           Case{"split data lines", "data: {\"jsonrpc\":\"2.0\",\ndata: \"id\":5,\"result\":7}\n\n", "7"},
           Case{"CRLF lines", "data: {\"jsonrpc\":\"2.0\",\"id\":5,\"result\":[1]}\r\n\r\n", "[1]"},
           Case{"error member", R"(data: {"id":5,"error":{"code":-32602,"message":"bad"}})", "vorn MCP error -32602: bad"},
           Case{"other ids only", "data: {\"id\":4,\"result\":1}\n\ndata: {\"id\":\"5\",\"result\":1}\n\n",
                "no JSON-RPC response in event stream"},
           Case{"neither result nor error", "data: {\"id\":5}\n\n", "no JSON-RPC response in event stream"},
           Case{"not JSON", "data: <html>\n\n", "no JSON-RPC response in event stream"},
           Case{"empty", "", "no JSON-RPC response in event stream"},
           Case{"line past the bound", too_long + "data: {\"id\":5,\"result\":1}\n\n", "no JSON-RPC response in event stream"},
       }) {
    // The id looked for is the number 5, so events with 4 or "5" do not count.
    auto got = parseSSEResponseForTesting(body, 5);
    EXPECT_EQ(got.ok() ? got->bytes() : got.error().message(), want) << name;
  }
}

TEST_F(TransportScriptedTest, StatusAnswers) {
  // The expected message holds 4094 letters, which fits a body cut to 4096 bytes and trimmed
  // afterwards: two leading spaces plus 4094 letters make 4096.
  const std::string long_body = "  " + std::string(5000, 'e') + "  ";
  struct Case {
    std::string name;
    int status;
    std::string headers, body, error;
  };
  // The error column is compared as a prefix, because a message such as "invalid vorn MCP
  // response: " goes on with details that the table does not fix.
  for (const auto& [name, status, headers, body, error] : {
           Case{"challenge with code", 401, "WWW-Authenticate: Bearer error=\"invalid_token\", resource_metadata=\"x\"\r\n", "",
                "vorn rejected the access token (invalid_token)"},
           Case{"no challenge", 401, "", "{}", "vorn requires authorization"},
           Case{"long error body", 500, "", long_body, "vorn MCP endpoint returned HTTP 500: " + std::string(4094, 'e')},
           Case{"redirect", 307, "Location: http://127.0.0.1:1/elsewhere\r\n", "", "vorn MCP endpoint returned HTTP 307: "},
           Case{"not JSON-RPC", 200, "Content-Type: application/json\r\n", "[1,2]", "invalid vorn MCP response: "},
           Case{"rpc error", 200, "Content-Type: application/json\r\n",
                R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found","data":{"m":"x"}}})",
                "vorn MCP error -32601: Method not found"},
       }) {
    // Only tools/list gets the scripted answer. The opening handshake uses the defaults, so each
    // case fails on the call itself.
    ScriptedMCP mcp([&](int fd, const fixtures::HttpRequest&, const Json& msg) {
      if (msg.value("method", "") != "tools/list") return false;
      Reply(fd, status, headers, body);
      return true;
    });
    Transport transport(mcp.url(), http_);
    auto got = transport.Call(base::Background(), "tok", "tools/list");
    ASSERT_FALSE(got.ok()) << name;
    EXPECT_TRUE(got.error().message().starts_with(error)) << name << ": " << got.error().message();
    // The prefix check alone would also pass if more of the long body came through, so this case
    // is compared in full.
    if (status == 500) {
      EXPECT_EQ(got.error().message(), error);
    }
    if (status == 401) {
      ASSERT_NE(AsUnauthorized(got.error()), nullptr);
      // A 401 without a challenge is still an Unauthorized error, with an empty code.
      EXPECT_EQ(AsUnauthorized(got.error())->ErrorCode, name == "no challenge" ? "" : "invalid_token");
    }
    if (name == "rpc error") {
      ASSERT_NE(AsRPCError(got.error()), nullptr);
      // The error's data member is kept as raw JSON for the caller, though the message text does
      // not include it.
      EXPECT_EQ(AsRPCError(got.error())->data.view(), R"({"m":"x"})");
    }
    // The three are initialize, its notification and one tools/list, so none of these answers
    // leads to a retry.
    EXPECT_EQ(mcp.seen().size(), 3u) << name << ": a redirect is never followed";
  }
}

TEST_F(TransportScriptedTest, ASecond404IsTheSessionExpiredError) {
  // Every request after the session is opened meets 404, as if the server forgot it at once.
  ScriptedMCP mcp([](int fd, const fixtures::HttpRequest&, const Json& msg) {
    if (msg.value("method", "") != "tools/list") return false;
    Reply(fd, 404, "", "Session not found");
    return true;
  });
  Transport transport(mcp.url(), http_);
  auto got = transport.Call(base::Background(), "tok", "tools/list");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(IsSessionExpired(got.error()));
  EXPECT_EQ(got.error().message(), "vorn MCP session expired");
  // The sequence is initialize, tools/list with 404, initialize again, tools/list with 404, then
  // the error. A 404 within a session is answered by one new opening.
  EXPECT_EQ(mcp.count("initialize"), 2);
  EXPECT_EQ(mcp.count("tools/list"), 2);  // no third attempt
}

TEST_F(TransportScriptedTest, WithoutASessionIdA404IsAPlainError) {
  ScriptedMCP mcp([](int fd, const fixtures::HttpRequest&, const Json& msg) {
    const std::string method = msg.value("method", "");
    if (method == "initialize") {
      // This answer leaves out the Mcp-Session-Id header, so the server has opened no session that
      // a later 404 could end.
      Reply(fd, 200, "Content-Type: application/json\r\n", Answer(msg["id"], {{"protocolVersion", "2025-11-25"}}));
      return true;
    }
    if (method != "tools/list") return false;
    Reply(fd, 404, "", "no such thing");
    return true;
  });
  Transport transport(mcp.url(), http_);
  auto got = transport.Call(base::Background(), "", "tools/list");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "vorn MCP endpoint returned HTTP 404: no such thing");
  // With no session to renew, the 404 is reported at once and initialize is not repeated.
  EXPECT_EQ(mcp.count("initialize"), 1);
  for (const Json& m : mcp.seen()) EXPECT_EQ(m["_session"], nullptr);
}

TEST_F(TransportScriptedTest, ASilentServerIsEndedByTheCallersContext) {
  std::atomic<bool> over{false};
  // Takes every message and sends nothing, so the connection stays open and silent until the flag
  // is set.
  ScriptedMCP mcp([&](int, const fixtures::HttpRequest&, const Json&) {
    while (!over) std::this_thread::sleep_for(20ms);
    return true;
  });
  Transport transport(mcp.url(), http_);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 300ms);
  auto got = transport.Call(ctx, "tok", "tools/list");
  ASSERT_FALSE(got.ok());
  // The prefix shows that the deadline struck during this call's own HTTP request. A caller that
  // merely waits for another's opening gets the bare context error.
  EXPECT_EQ(got.error().message(), "vorn MCP request failed: context deadline exceeded");
  // Lets the handler leave its loop before the scripted server goes out of scope.
  over = true;
}

TEST_F(TransportScriptedTest, AWaiterLeavesTheOpeningOnItsOwnContext) {
  std::atomic<bool> release{false};
  // Holds initialize until released, then returns false so that the default answer completes the
  // opening.
  ScriptedMCP mcp([&](int, const fixtures::HttpRequest&, const Json& msg) {
    if (msg.value("method", "") == "initialize") {
      while (!release) std::this_thread::sleep_for(10ms);
    }
    return false;
  });
  Transport transport(mcp.url(), http_);
  // Filled in by the other thread and read after the join, so it needs no lock.
  std::optional<base::Result<base::RawJson>> leader;
  std::thread first([&] { leader.emplace(transport.Call(base::Background(), "tok", "tools/list")); });
  while (mcp.count("initialize") == 0) std::this_thread::sleep_for(5ms);

  // The poll above has seen the first caller's initialize reach the server, so this call is
  // certain to arrive while that opening is under way.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 200ms);
  const auto start = std::chrono::steady_clock::now();
  auto waiter = transport.Call(ctx, "tok", "tools/list");
  ASSERT_FALSE(waiter.ok());
  EXPECT_EQ(waiter.error().message(), "context deadline exceeded");
  // The bound is generous against the 200ms deadline. It tells a waiter that left by itself from
  // one stuck behind the held opening.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // Must come before the join: the first caller has no deadline and would otherwise wait on the
  // held initialize.
  release = true;
  first.join();
  ASSERT_TRUE(leader.has_value());
  RZ_EXPECT_OK(*leader);
  RZ_EXPECT_OK(transport.Call(base::Background(), "tok", "ping"));
  // The waiter neither began an opening of its own nor spoiled the shared one, and the later ping
  // used the same session.
  EXPECT_EQ(mcp.count("initialize"), 1);
}

}  // namespace
}  // namespace rezaza::vorn
