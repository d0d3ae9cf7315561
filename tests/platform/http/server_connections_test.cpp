// How the server holds up under many, slow or idle connections: bounded threads, header
// and idle deadlines, connection caps answered with 503, and a pool that cannot grow.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "base/run_capture.h"
#include "base/unique_fd.h"
#include "platform/http/server.h"
#include "platform/http/worker_pool.h"
#include "platform/server_fixture.h"
#include "testing/status_matchers.h"

extern char** environ;

namespace rezaza::platform::http {
namespace {

using namespace std::chrono_literals;
using platform::testing::Notification;
using platform::testing::RawClient;
using platform::testing::TestServer;
using platform::testing::WaitUntil;

TEST(ServerConnectionsTest, ClientsTricklingTheirHeadsHoldNoThreads) {
  TestServer ts({.header_timeout = 1500ms, .max_threads = 4});
  ts.router().Get("/r", [](Ctx& c) { return c.SendString("ok"); });
  ts.Start();
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<RawClient>(ts.address()));
    slow.back()->Send("GET /r HTTP/1.1\r\nHo");
  }
  ASSERT_TRUE(WaitUntil([&] { return ts.server().active_connections() == 40; }));
  // Each of them is still sending; a complete request is answered meanwhile.
  for (int i = 0; i < 5; ++i) {
    for (auto& s : slow) s->Send("s");
    RawClient normal(ts.address());
    normal.Send("GET /r HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(normal.ReadResponse().body, "ok");
  }
  EXPECT_LE(ts.server().thread_count(), 4u);
  // Past the header deadline every one of them hears 408 and is closed.
  for (auto& s : slow) {
    Response res = s->ReadResponse();
    EXPECT_EQ(res.status, 408);
    EXPECT_TRUE(s->PeerClosed());
  }
}

// A body trickles in on the event thread: the senders hold no thread, each request is
// answered once its body (of either framing) is whole, and one not whole in time gets 408.
TEST(ServerConnectionsTest, ClientsTricklingTheirBodiesHoldNoThreads) {
  TestServer ts({.read_timeout = 1500ms, .max_threads = 4});
  ts.router().Post("/echo", [](Ctx& c) { return c.SendString("got " + c.request().body); });
  ts.router().Get("/r", [](Ctx& c) { return c.SendString("ok"); });
  ts.Start();
  struct Case {
    std::string_view head, first, rest, want;
  };
  const Case cases[] = {
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\n", "abc", "def", "got abcdef"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "3\r\nabc\r\n",
       "3\r\ndef\r\n0\r\n\r\n", "got abcdef"},
  };
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 40; ++i) {
    const Case& c = cases[(i / 2) % 2];
    slow.push_back(std::make_unique<RawClient>(ts.address()));
    slow.back()->Send(std::string(c.head) + std::string(c.first));
  }
  ASSERT_TRUE(WaitUntil([&] { return ts.server().active_connections() == 40; }));
  for (int i = 0; i < 5; ++i) {
    RawClient normal(ts.address());
    normal.Send("GET /r HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(normal.ReadResponse().body, "ok");
  }
  EXPECT_LE(ts.server().thread_count(), 4u);
  // Half of them finish their bodies and are answered; the others run out of time.
  for (int i = 0; i < 40; i += 2) {
    const Case& c = cases[(i / 2) % 2];
    slow[i]->Send(c.rest);
  }
  for (int i = 0; i < 40; ++i) {
    Response res = slow[i]->ReadResponse();
    if (i % 2 == 0) {
      EXPECT_EQ(res.status, 200) << i;
      EXPECT_EQ(res.body, cases[(i / 2) % 2].want) << i;
    } else {
      EXPECT_EQ(res.status, 408) << i;
      EXPECT_TRUE(slow[i]->PeerClosed()) << i;
    }
  }
}

TEST(ServerConnectionsTest, IdleKeepAliveConnectionsEndQuietly) {
  TestServer ts({.idle_timeout = 300ms});
  ts.router().Get("/r", [](Ctx& c) { return c.SendString("ok"); });
  ts.Start();
  RawClient client(ts.address());
  client.Send("GET /r HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.ReadResponse().body, "ok");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.ReadSome(), "") << "closed without an answer of its own";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ServerConnectionsTest, ConnectionsBeyondTheCapsGet503) {
  struct Case {
    std::string_view name;
    ServerOptions options;
    int open;  // connections that fit
  };
  for (const Case& c : {
           Case{"total", {.max_connections = 3}, 3},
           Case{"per client", {.max_connections_per_client = 2, .client_cap = ClientCap::kEveryAddress}, 2},
       }) {
    TestServer ts(c.options);
    ts.router().Get("/r", [](Ctx& ctx) { return ctx.SendString("ok"); });
    ts.Start();
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < c.open; ++i) held.push_back(std::make_unique<RawClient>(ts.address()));
    ASSERT_TRUE(WaitUntil([&] { return ts.server().active_connections() == static_cast<std::size_t>(c.open); }))
        << c.name;
    RawClient extra(ts.address());
    Response res = extra.ReadResponse();
    EXPECT_EQ(res.status, 503) << c.name;
    EXPECT_EQ(res.headers.Get("Retry-After"), "1") << c.name;
    EXPECT_TRUE(extra.PeerClosed()) << c.name;
    // A connection that was let in is served as usual.
    held.front()->Send("GET /r HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(held.front()->ReadResponse().body, "ok") << c.name;
  }
}

TEST(ServerConnectionsTest, ThreadsThatCannotStartDoNotEndTheServer) {
  Notification entered, release;
  TestServer ts({.max_threads = 8});
  ts.router().Get("/slow", [&](Ctx& c) {
    entered.Notify();
    release.WaitFor();
    return c.SendString("slow");
  });
  ts.router().Get("/r", [](Ctx& c) { return c.SendString("ok"); });
  ts.Start();
  // No thread can start and none runs: the request is refused, the server lives on.
  ts.server().pool_for_testing().FailThreadStartsForTesting(1);
  RawClient refused(ts.address());
  refused.Send("GET /r HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(refused.ReadResponse().status, 503);
  // One thread runs a slow request; a second cannot start, so the next request waits for
  // the first thread instead of failing.
  RawClient slow(ts.address());
  slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(entered.WaitFor());
  ts.server().pool_for_testing().FailThreadStartsForTesting(1000);
  RawClient waiting(ts.address());
  waiting.Send("GET /r HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(50ms);
  release.Notify();
  EXPECT_EQ(slow.ReadResponse().body, "slow");
  EXPECT_EQ(waiting.ReadResponse().body, "ok");
  ts.server().pool_for_testing().FailThreadStartsForTesting(0);
}

// A connection whose next request is always there keeps its pool thread only while no
// other request waits for one: with a single thread, a second client is answered while the
// first still has thousands of pipelined requests to go, and the first is then served on,
// in order.
TEST(ServerConnectionsTest, ABusyConnectionYieldsItsThreadToAWaitingRequest) {
  TestServer ts({.max_threads = 1});
  std::mutex mu;
  std::vector<std::string> served;  // guarded by mu
  ts.router().Get("/n/:n", [&](Ctx& c) {
    std::string n(c.Param("n"));
    {
      std::lock_guard lock(mu);
      served.push_back(n);
    }
    return c.SendString(std::move(n));
  });
  ts.Start();
  constexpr int kPipelined = 30000;
  std::string requests;
  for (int n = 0; n < kPipelined; ++n) requests += fmt::format("GET /n/{} HTTP/1.1\r\nHost: x\r\n\r\n", n);
  RawClient busy(ts.address());
  std::thread sender([&] { busy.Send(requests); });
  ASSERT_EQ(busy.ReadResponse().body, "0");
  RawClient other(ts.address());
  other.Send("GET /n/other HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(other.ReadResponse().body, "other");
  int in_order = 1;
  while (in_order < kPipelined && busy.ReadResponse().body == std::to_string(in_order)) ++in_order;
  sender.join();
  EXPECT_EQ(in_order, kPipelined);
  std::lock_guard lock(mu);
  const auto at = std::find(served.begin(), served.end(), "other");
  ASSERT_NE(at, served.end());
  // Kept to the end, the busy connection would have been served whole first.
  EXPECT_LT(at - served.begin(), kPipelined / 2);
}

// One connection's requests are answered in order whether its thread keeps it (requests
// back to back or pipelined) or it goes back to the event thread between them (pauses
// longer than the hold).
TEST(ServerConnectionsTest, AKeepAliveConnectionIsAnsweredInOrderKeptOrNot) {
  TestServer ts;
  ts.router().Get("/n/:n", [](Ctx& c) { return c.SendString(std::string(c.Param("n"))); });
  ts.Start();
  struct Case {
    std::string_view name;
    int requests;
    std::chrono::milliseconds pause;
    bool pipelined;
  };
  for (const Case& c : {Case{"back to back", 200, 0ms, false}, Case{"pipelined", 200, 0ms, true},
                        Case{"paused", 4, 3 * kKeepAliveHold, false}}) {
    RawClient client(ts.address());
    const auto request = [](int n) { return fmt::format("GET /n/{} HTTP/1.1\r\nHost: x\r\n\r\n", n); };
    if (c.pipelined) {
      std::string all;
      for (int n = 0; n < c.requests; ++n) all += request(n);
      ASSERT_TRUE(client.Send(all)) << c.name;
    }
    for (int n = 0; n < c.requests; ++n) {
      if (!c.pipelined) {
        std::this_thread::sleep_for(c.pause);
        ASSERT_TRUE(client.Send(request(n))) << c.name;
      }
      Response res = client.ReadResponse();
      ASSERT_EQ(res.status, 200) << c.name << " request " << n;
      ASSERT_EQ(res.body, std::to_string(n)) << c.name;
    }
  }
}

TEST(WorkerPoolTest, RunsAtMostItsThreadsAtOnce) {
  std::atomic<int> running{0}, most{0}, done{0};
  {
    WorkerPool pool({.max_threads = 3, .stack_size = 256 << 10});
    for (int i = 0; i < 30; ++i) {
      ASSERT_TRUE(pool.Submit([&] {
        int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(2ms);
        --running;
        ++done;
      }));
    }
    EXPECT_LE(pool.thread_count(), 3u);
  }  // waits for every task
  EXPECT_EQ(done.load(), 30);
  EXPECT_LE(most.load(), 3);
}

TEST(WorkerPoolTest, WaitingCountsOnlyTasksNoThreadIsAboutToTake) {
  Notification release;
  std::atomic<int> entered{0};
  std::atomic<int> done{0};
  WorkerPool pool({.max_threads = 2, .stack_size = 256 << 10});
  const auto blocker = [&] {
    ++entered;
    release.WaitFor();
    ++done;
  };
  // Each of these starts a thread of its own, which is about to take it.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool.Submit(blocker));
    EXPECT_EQ(pool.waiting(), 0u);
  }
  ASSERT_TRUE(WaitUntil([&] { return entered.load() == 2; }));
  // Both threads are busy and no third may start: the next task waits.
  ASSERT_TRUE(pool.Submit([&] { ++done; }));
  EXPECT_EQ(pool.queued(), 1u);
  EXPECT_EQ(pool.waiting(), 1u);
  release.Notify();
  ASSERT_TRUE(WaitUntil([&] { return done.load() == 3; }));
  EXPECT_EQ(pool.waiting(), 0u);
  // A task that an idle thread is woken for does not wait.
  ASSERT_TRUE(pool.Submit([&] { ++done; }));
  EXPECT_EQ(pool.waiting(), 0u);
}

// The destructor must not free what Serve still uses on its own thread (a sanitizer run
// shows the use after free when it does not wait).
TEST(ServerConnectionsTest, DestructorWaitsForServeOnTheCallersThread) {
  for (int round = 0; round < 20; ++round) {
    auto server = std::make_unique<Server>();
    server->router().Get("/r", [](Ctx& c) { return c.SendString("ok"); });
    RZ_ASSERT_OK_AND_ASSIGN(auto listener, Listener::Bind("127.0.0.1:0"));
    std::atomic<bool> served{false};
    std::thread serving([&] { served = server->Serve(std::move(listener)).ok(); });
    ASSERT_TRUE(WaitUntil([&] { return server->port() != 0; }));
    RawClient idle(server->addr());
    ASSERT_TRUE(WaitUntil([&] { return server->active_connections() == 1; }));
    server.reset();
    EXPECT_TRUE(idle.PeerClosed());
    serving.join();
    EXPECT_TRUE(served.load());
  }
}

// The child's part of the test below: a server that runs out of descriptors, with a
// logger that leaves errno as 0 behind it.
constexpr const char* kDescriptorChildVar = "REZAZA_TEST_ACCEPT_EXHAUSTION";

TEST(ServerConnectionsTest, OutOfDescriptorsChild) {
  if (std::getenv(kDescriptorChildVar) == nullptr) GTEST_SKIP() << "the second process of LogsDescriptorExhaustionOnce";
  std::atomic<int> lines{0};
  Server server({.error_log = [&](std::string_view) {
    ++lines;
    errno = 0;
  }});
  RZ_ASSERT_OK_AND_ASSIGN(auto listener, Listener::Bind("127.0.0.1:0"));
  RZ_ASSERT_OK(server.Start(std::move(listener)));
  // The client sockets exist before the descriptors run out; connecting them needs none,
  // so the server is sure to find connections waiting that it cannot accept.
  constexpr int kClients = 4;
  std::vector<base::UniqueFd> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(clients.back().valid());
  }
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  int open = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++open;
  }
  lim.rlim_cur = static_cast<rlim_t>(open + 16);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  std::vector<base::UniqueFd> fillers;
  for (;;) {
    const int fd = ::dup(clients.front().get());
    if (fd < 0) break;
    fillers.emplace_back(fd);
  }
  ASSERT_EQ(errno, EMFILE);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(server.port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (auto& c : clients) ASSERT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << errno;
  ASSERT_TRUE(WaitUntil([&] { return lines.load() >= 1; }, 5000ms)) << "the exhaustion is logged";
  // Many retries of the accept happen meanwhile; none of them logs again.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(lines.load(), 1) << "one line for the whole episode";
  fillers.clear();
  clients.clear();
  (void)server.Shutdown(1s);
}

TEST(ServerConnectionsTest, LogsDescriptorExhaustionOnce) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    // With no descriptor left, UBSan cannot open the memory map its virtual-call check
    // reads, and reports every call through a vtable as bad: in the child such reports
    // are printed but do not end the process.
    if (entry.starts_with("UBSAN_OPTIONS=")) entry += ":halt_on_error=0";
    env.push_back(std::move(entry));
  }
  env.push_back(std::string(kDescriptorChildVar) + "=1");
  RZ_ASSERT_OK_AND_ASSIGN(
      auto run, base::RunCapture(base::Background(),
                                 {.path = std::filesystem::read_symlink("/proc/self/exe").string(),
                                  .args = {"--gtest_filter=ServerConnectionsTest.OutOfDescriptorsChild"},
                                  .env = env,
                                  .stdout_mode = base::Stdio::kPipe,
                                  .stderr_mode = base::Stdio::kStdout}));
  EXPECT_TRUE(run.status.success()) << run.status.ToString() << "\n" << run.stdout_text;
}

}  // namespace
}  // namespace rezaza::platform::http
