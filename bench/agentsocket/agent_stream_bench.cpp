// Messages from an agent CLI stand-in through the session engine, recording on, to 10
// WebSocket clients attached to the session over loopback: the CLI child writes assistant
// messages, the driver's Client parses them, a reader (standing in for the session reader)
// records each one through the session manager into a real database file and hands it to
// the session's response channel, the prompt's streaming task broadcasts it, and the
// clients read it off their sockets.
//
//   rezaza_agentsocket_stream_bench throughput [messages]       (default 200000)
//   rezaza_agentsocket_stream_bench latency [messages] [rate]   (default 10000 at 1000/s)
//   rezaza_agentsocket_stream_bench memory [messages]           (default 1000000)
//   rezaza_agentsocket_stream_bench                            all three
//
// throughput: messages delivered per second in total (each CLI message counts once per
// client) and CLI messages per second. latency: from the CLI's write (a CLOCK_MONOTONIC
// stamp in the text) to a client's read, p50/p99/max over all clients. memory: resident
// memory every 100,000 messages. STREAM_BENCH_NO_RECORDING=1 leaves recording out, to see
// what it costs; STREAM_BENCH_PER_CLIENT=1 prints each client's median latency.
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/uuid.h"
#include "database/database.h"
#include "platform/http/listener.h"
#include "platform/http/server.h"
#include "platform/websocket/websocket.h"
#include "sdk/claude/client.h"
#include "agentsocket/agent_handler.h"
#include "agentsocket/agent_stream.h"
#include "agentsocket/agent_ws_route.h"
#include "engine/session_engine.h"
#include "engine/session_manager.h"

namespace rezaza::server::agents {

// The manager's recording operations, as the session reader calls them.
struct SessionManagerTestAccess {
  // Raises the session's count while holding the manager's own mutex and returns the new value, so
  // a count of 4 yields sequence 5. The reader thread in run passes the result straight to
  // Persist.
  static std::int64_t TakeSequence(SessionManager& m, AgentSession& s) {
    std::unique_lock lock(m.mu_);
    return ++s.MessageCount;
  }
  // Folds two outcomes into one bool: false means either that the write returned an error or that
  // it succeeded and reported false.
  static bool Persist(SessionManager& m, const std::string& id, std::int64_t seq,
                      const sdk::claude::types::MessagePtr& msg) {
    auto stored = m.persistSDKMessage(id, seq, msg);
    return stored.ok() && *stored;
  }
};

}  // namespace rezaza::server::agents

namespace {

namespace agents = rezaza::server::agents;
namespace types = rezaza::sdk::claude::types;
namespace claude = rezaza::sdk::claude;
namespace db = rezaza::database;
namespace http = rezaza::platform::http;
namespace pws = rezaza::platform::websocket;
using Access = agents::SessionManagerTestAccess;
using Json = nlohmann::ordered_json;

// Sets how many sockets run dials and is also the factor that turns the per-client count into
// total deliveries, so changing it changes both load and printed totals.
constexpr int kClients = 10;
constexpr std::string_view kKey = "bench-key";

// Being noreturn, it lets callers dereference a result right after the check that calls it.
// std::exit does not unwind the stack, so the locals of the calling function are not destroyed.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// On Linux this clock is shared by all processes, which is why a stamp written by the CLI child
// can be subtracted from a reading taken here. 12 s and 345 ns become 12000000345.
long long monotonicNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The first two fields of statm are total and resident size, both in pages. With 4096-byte pages
// the factor is 4, so 5000 resident pages give 20000 KiB. If the file can't be read the result is
// 0.
long rssKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Only the first field, the one-minute average, is read. It is printed beside the results because
// other work on the machine shifts them.
double loadAverage() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

// What one call of run brings back. The vectors a mode does not ask for stay empty. The threads of
// run write into it through references, so it is complete only once they are joined.
struct Figures {
  double seconds = 0;
  // The count of the slowest client, not an average; multiplying it by kClients therefore never
  // overstates what was delivered.
  long per_client = 0;
  std::vector<long long> latencies_ns;  // latency runs only: CLI write to client read
  std::vector<long long> driver_ns;     // latency runs only: CLI write to the reader's receipt
  std::vector<std::pair<long, long>> rss;  // (messages, KiB), memory runs only
  bool dropped = false;
};

// One client: reads until it has `want` assistant messages; in latency runs each one's
// delay from the CLI's stamp.
class BenchClient {
 public:
  BenchClient(std::shared_ptr<pws::Conn> ws, long want, bool stamps) : ws_(std::move(ws)), want_(want), stamps_(stamps) {
    // Reserving up front keeps reallocation out of the read loop, where it would show up as
    // latency.
    if (stamps_) latencies_.reserve(static_cast<std::size_t>(want));
  }
  void Run() {
    // The thread captures this, so the object must not move once Run has been called; run keeps
    // each client behind a unique_ptr for that reason.
    thread_ = std::jthread([this] {
      static constexpr std::string_view kText = R"("text":[")";
      // Relaxed order is enough because only this thread raises the counter and no other data is
      // published through it. The latencies are read after Join, which gives the needed ordering.
      while (received_.load(std::memory_order_relaxed) < want_) {
        auto msg = ws_->Read();
        if (!msg.ok()) {
          // The polling loop in run watches this flag. Without it, a client that stops early would
          // leave the loop waiting for a count that never comes.
          failed_ = true;
          return;
        }
        const std::string& d = msg->data;
        // Frames without this exact text, such as the one for the final result, are not counted.
        // The match is on raw bytes, so a space after the colon in the encoder's output would make
        // every frame be skipped.
        if (d.find(R"("role":"assistant")") == std::string::npos) continue;
        if (stamps_) {
          // The clock is read before the stamp is searched for, so that search is not part of the
          // measured delay.
          const long long now = monotonicNanos();
          auto at = d.find(kText);
          // atoll skips no digits and stops at the first other character: the stamp is 20
          // zero-padded digits followed by padding letters, so 00000000012000000345aaa gives
          // 12000000345. A frame without the key gives no sample but still counts as received.
          if (at != std::string::npos) latencies_.push_back(now - std::atoll(d.c_str() + at + kText.size()));
        }
        received_.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  long received() const { return received_.load(std::memory_order_relaxed); }
  bool failed() const { return failed_; }
  // Hands out the vector without a lock, so call it only after Join.
  std::vector<long long>& latencies() { return latencies_; }

 private:
  std::shared_ptr<pws::Conn> ws_;
  const long want_;
  const bool stamps_;
  std::atomic<long> received_{0};
  std::atomic<bool> failed_{false};
  std::vector<long long> latencies_;
  // Declared last so that it is destroyed first: the jthread joins in its destructor while the
  // socket, counters and samples it uses still exist.
  std::jthread thread_;
};

// Builds the whole chain in one process, except for the CLI child, and takes it down again. The
// calling thread sets up, then only polls counters, while one thread per client, the streaming
// task and the reader carry the messages. A rate of 0 means unpaced.
Figures run(long count, long rate, bool stamps, bool sample_rss) {
  // mkdtemp overwrites the XXXXXX in place, so the template has to be a mutable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "rezaza-stream-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
  const std::filesystem::path dir = tmpl;
  Figures figures;
  {
    // Empty callbacks keep the database's own output from mixing with the printed figures.
    db::OpenOptions quiet{.print = [](std::string_view) {}, .log = [](std::string_view) {}};
    auto opened = db::Open(dir, quiet);
    if (!opened) die("open: " + opened.error().message());
    auto database = std::move(opened).value();

    agents::Config config;
    config.Model = "claude-sonnet-5";
    config.MaxConcurrentSessions = 100;
    auto manager = agents::NewSessionManager(config, database->GetDB(), nullptr);
    auto engine = agents::EngineOver(*manager);
    const std::string session_id = rezaza::base::NewUUID();
    agents::SessionOptions options;
    options.WorkingDirectory = dir.string();
    auto created = manager->CreateSession(session_id, options);
    if (!created) die("create session: " + created.error().message());
    std::shared_ptr<agents::AgentSession> session = *created;

    agents::AgentHandler handler(config, *engine);
    handler.SetAPIKey(std::string(kKey));
    auto sessions = agents::StreamSessionsOver(*manager);
    agents::SessionStreamer streamer(handler, *sessions);
    streamer.Install(*manager);
    // The connection is registered under the session id before the acknowledgement is written, so
    // a client that has seen the acknowledgement has already been through registration.
    handler.SetHandler("subscribe_session", [&](const agents::AgentConnPtr& conn, const Json& m,
                                                const agents::RegisterFn& reg) {
      reg(m.value("session_id", ""));
      return handler.safeWriteJSON(*conn, Json{{"type", "session_subscribed"}, {"session_id", m["session_id"]}});
    });
    http::Server server;
    agents::RegisterAgentWebSocket(server.router(), handler, {});
    // Port 0 lets the kernel pick a free port; the dial loop below learns it from server.addr().
    auto listener = http::Listener::Bind("127.0.0.1:0");
    if (!listener) die("bind: " + listener.error().message());
    if (auto st = server.Start(std::move(*listener)); !st) die("serve: " + st.error().message());

    std::vector<std::unique_ptr<BenchClient>> clients;
    for (int i = 0; i < kClients; ++i) {
      pws::DialOptions o;
      auto ws = pws::Dial(fmt::format("ws://{}/agent/ws", server.addr()), o);
      if (!ws) die("dial: " + ws.error().message());
      (void)(*ws)->WriteText(Json{{"type", "auth"}, {"token", kKey}}.dump());
      (void)(*ws)->WriteText(Json{{"type", "subscribe_session"}, {"session_id", session_id}}.dump());
      // Frames are dropped until the acknowledgement arrives. Waiting here for each client means
      // that all are subscribed before the CLI gets its prompt, so none misses the first messages.
      for (;;) {
        auto msg = (*ws)->Read();
        if (!msg) die("subscribe: " + msg.error().message());
        if (msg->data.find("session_subscribed") != std::string::npos) break;
      }
      clients.push_back(std::make_unique<BenchClient>(*ws, count, stamps));
    }
    for (auto& c : clients) c->Run();

    agents::ResponseChan responses;
    {
      // The channel pointer is copied under the session's response lock and then used without it,
      // by the streaming task and the reader alike.
      std::shared_lock lock(session->resp_mu);
      responses = session->response_chan;
    }
    std::jthread stream_task([&] { streamer.streamFiberResponses(nullptr, responses, session_id); });

    auto cli_options = std::make_shared<types::ClaudeAgentOptions>();
    // The child learns its workload from these variables. 200 text bytes are the 20-digit stamp
    // plus 180 bytes of padding.
    cli_options->WithCLIPath(REZAZA_STREAM_FAKE_CLI)
        .WithEnv({{"STREAM_FAKE_COUNT", std::to_string(count)}, {"STREAM_FAKE_RATE", std::to_string(rate)},
                  {"STREAM_FAKE_BYTES", "200"}});
    auto client = claude::NewClient(rezaza::base::Background(), cli_options);
    if (!client) die("client: " + client.error().message());
    if (auto st = (*client)->Connect(rezaza::base::Background()); !st) die("connect: " + st.error().message());

    // Taken after Connect has returned, so starting and connecting to the CLI is not counted in
    // the throughput.
    const auto start = std::chrono::steady_clock::now();
    if (auto st = (*client)->Query(rezaza::base::Background(), "go"); !st) die("query: " + st.error().message());
    // The session reader's part: record, then hand over.
    std::jthread reader([&] {
      auto turn = (*client)->ReceiveResponse(rezaza::base::Background());
      while (auto m = turn->Receive()) {
        const types::MessagePtr& msg = *m;
        if (stamps) {
          // Read before the casts and before recording, so driver_ns covers only the way from the
          // CLI's write to this point.
          const long long now = monotonicNanos();
          if (const auto* a = dynamic_cast<const types::AssistantMessage*>(msg.get()); a && !a->Content.empty()) {
            if (const auto* t = dynamic_cast<const types::TextBlock*>(a->Content[0].get())) {
              figures.driver_ns.push_back(now - std::atoll(t->Text.c_str()));
            }
          }
        }
        // Only the variable's presence counts, so setting it to 0 also turns recording off.
        // Otherwise assistant messages take the next sequence, while the result is stored with
        // sequence 0 and leaves the count alone.
        if (std::getenv("STREAM_BENCH_NO_RECORDING") != nullptr) {
          // Only to see what recording costs; the figures are taken with it.
        } else if (msg->GetMessageType() == "assistant") {
          (void)Access::Persist(*manager, session_id, Access::TakeSequence(*manager, *session), msg);
        } else if (msg->GetMessageType() == "result") {
          (void)Access::Persist(*manager, session_id, 0, msg);
        }
        if (!responses->Send(msg)) break;
      }
    });
    // Starting at 0 makes the first pass of the loop take a baseline sample.
    long next_sample = 0;
    while (true) {
      // Starting from count makes the minimum reach count only when every client has all its
      // messages.
      long least = count;
      bool failed = false;
      for (auto& c : clients) {
        least = std::min(least, c->received());
        failed = failed || c->failed();
      }
      if (sample_rss && clients[0]->received() >= next_sample) {
        // Each pass takes at most one sample, labelled with the real count. If the client jumps
        // from 90,000 to 250,000 between polls, two successive passes sample, for the 100,000 and
        // 200,000 marks.
        figures.rss.emplace_back(clients[0]->received(), rssKiB());
        next_sample += 100000;
      }
      if (least >= count || failed) {
        figures.dropped = failed;
        break;
      }
      // The poll interval bounds the precision of the end time: the run may be measured about 200
      // microseconds too long, plus scheduling delay.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Stopped before the joins and the shutdown, so teardown is not timed.
    figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (sample_rss) figures.rss.emplace_back(clients[0]->received(), rssKiB());
    long least = count;
    for (auto& c : clients) least = std::min(least, c->received());
    figures.per_client = least;
    // Joined in the direction the messages flow: the reader feeds the channel, the streaming task
    // drains it, and the clients read what it sent. After this join driver_ns can be read without
    // a lock.
    reader.join();
    stream_task.join();
    for (auto& c : clients) {
      c->Join();
      auto& l = c->latencies();
      if (std::getenv("STREAM_BENCH_PER_CLIENT") != nullptr && !l.empty()) {
        // A copy is sorted, which leaves the client's samples in order of arrival.
        std::vector<long long> sorted = l;
        std::sort(sorted.begin(), sorted.end());
        std::printf("  client p50 %lld us\n", sorted[sorted.size() / 2] / 1000);
      }
      figures.latencies_ns.insert(figures.latencies_ns.end(), l.begin(), l.end());
    }
    (void)(*client)->Close(rezaza::base::Background());
    (void)server.Shutdown(std::chrono::seconds(2));
    // Users go before what they use: the streamer works on the manager, and the manager was built
    // on the database's handle, so the database closes last.
    streamer.Close();
    manager->Close();
    (void)database->Close();
  }
  // The block above has ended, so the database objects are gone before their directory is removed.
  // The error_code overload reports a failure without throwing.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return figures;
}

void throughput(long count) {
  // 200,000 messages to 10 clients in 4 s print as 500,000 delivered per second and 50,000 CLI
  // messages per second.
  Figures f = run(count, 0, false, false);
  std::printf("throughput: %ld CLI messages to %d clients in %.2f s: %.0f messages/s delivered in total, %.0f CLI "
              "messages/s%s (load %.1f)\n",
              count, kClients, f.seconds, f.per_client * kClients / f.seconds, f.per_client / f.seconds,
              f.dropped ? ", A CLIENT WAS DROPPED" : "", loadAverage());
}

void latency(long count, long rate) {
  Figures f = run(count, rate, true, false);
  auto& l = f.latencies_ns;
  std::sort(l.begin(), l.end());
  auto& d = f.driver_ns;
  std::sort(d.begin(), d.end());
  // Also protects the lambdas below, where size() - 1 would wrap around on an empty vector.
  if (l.empty() || d.empty()) die("no latency samples");
  // Picks the sample at rank q and converts to microseconds. 10,000 messages to 10 clients make
  // 100,000 samples, so the median is index 50,000; the min keeps the index inside the vector when
  // q nears 1.
  auto at = [&](double q) { return l[std::min(l.size() - 1, static_cast<std::size_t>(q * l.size()))] / 1000.0; };
  // The same rank rule over the reader's samples, of which there is one per message rather than
  // one per client.
  auto dat = [&](double q) { return d[std::min(d.size() - 1, static_cast<std::size_t>(q * d.size()))] / 1000.0; };
  std::printf("  of it, CLI write to the reader's receipt from the driver: p50 %.0f us, p99 %.0f us\n", dat(0.5),
              dat(0.99));
  std::printf("latency at %ld messages/s, %zu samples over %d clients: p50 %.0f us, p99 %.0f us, p99.9 %.0f us, max "
              "%.0f us%s (load %.1f)\n",
              rate, l.size(), kClients, at(0.50), at(0.99), at(0.999), l.back() / 1000.0,
              f.dropped ? ", A CLIENT WAS DROPPED" : "", loadAverage());
}

void memory(long count) {
  Figures f = run(count, 0, false, true);
  std::printf("memory: %ld CLI messages to %d clients in %.2f s (%.0f delivered/s)%s; resident KiB by messages:",
              count, kClients, f.seconds, f.per_client * kClients / f.seconds, f.dropped ? ", A CLIENT WAS DROPPED" : "");
  // Each pair prints as messages:KiB. Growth between later pairs matters more than the first
  // value, which already holds the server, database and clients.
  for (auto [n, kib] : f.rss) std::printf(" %ld:%ld", n, kib);
  std::printf(" (load %.1f)\n", loadAverage());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "all";
  // Falls back only when the argument is absent; text that is not a number becomes 0 through atol.
  auto arg = [&](int i, long fallback) { return argc > i ? std::atol(argv[i]) : fallback; };
  if (mode == "throughput" || mode == "all") throughput(arg(2, 200000));
  // Under "all" the sizes here are fixed, since the second and third arguments have a meaning only
  // for a single mode.
  if (mode == "latency" || mode == "all") latency(mode == "all" ? 10000 : arg(2, 10000), mode == "all" ? 1000 : arg(3, 1000));
  if (mode == "memory" || mode == "all") memory(mode == "all" ? 1000000 : arg(2, 1000000));
  return 0;
}
