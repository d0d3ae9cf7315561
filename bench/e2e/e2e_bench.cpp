// Messages through the running program, end to end: a paced stand-in CLI writes assistant
// messages stamped with their wall-clock time, the program reads, stores and streams them, and
// agent-socket clients receive them. Prints the messages a second that reach one client and
// each of ten clients of one session, and the latency the program adds at 1,000 messages a
// second (p50/p99, stand-in write to client read).
//
// Usage: rezaza_e2e_bench [messages for the throughput runs, default 20000]
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/uuid.h"
#include "e2e/e2e_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using rezaza::e2e::json;
using rezaza::e2e::ServerProcess;
using rezaza::e2e::SocketClient;
using Clock = std::chrono::steady_clock;

long long WallNanos() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

struct ClientFigures {
  long messages = 0;
  Clock::time_point last{};
  std::vector<double> latency_ms;
  bool complete = false;
};

struct Run {
  double per_client_rate = 0;  // messages a second reaching each client (the slowest one)
  double p50_ms = 0, p99_ms = 0;
  bool complete = true;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// One session with `clients` connections (the first prompts, the others subscribe); the
// prompt asks the stand-in for `count` messages at `rate` a second.
Run Measure(const ServerProcess& server, int clients, long count, long rate) {
  std::string error;
  std::vector<std::unique_ptr<SocketClient>> conns;
  for (int i = 0; i < clients; ++i) {
    auto c = SocketClient::Connect(server.ws_url("/agent/ws"), server.APIKey(), error);
    if (!c) {
      fmt::print(stderr, "connect: {}\n", error);
      std::exit(1);
    }
    conns.push_back(std::move(c));
  }
  const std::string id = rezaza::base::NewUUID();
  const fs::path work = fs::temp_directory_path() / ("rezaza-e2e-bench-" + id);
  fs::create_directories(work);
  conns[0]->Send({{"type", "create_session"}, {"session_id", id}, {"options", {{"working_directory", work.string()}}}});
  conns[0]->ReadUntil([](const json& f) { return rezaza::e2e::IsType(f, "session_created"); }, 30s);
  for (int i = 1; i < clients; ++i) {
    conns[i]->Send({{"type", "subscribe_session"}, {"session_id", id}});
    conns[i]->ReadUntil([](const json& f) { return rezaza::e2e::IsType(f, "session_subscribed"); }, 30s);
  }

  std::vector<ClientFigures> figures(clients);
  std::atomic<int> ready{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < clients; ++i) {
    readers.emplace_back([&, i] {
      SocketClient& c = *conns[i];
      ClientFigures& fig = figures[i];
      ++ready;
      const auto deadline = Clock::now() + 300s;
      while (auto f = c.Read(deadline)) {
        if (!rezaza::e2e::IsType(*f, "agent_message") || f->value("session_id", "") != id) continue;
        const json& content = (*f)["content"];
        if (content.is_object() && content.value("type", "") == "result") {
          fig.complete = fig.messages == count;
          break;
        }
        if (f->value("role", "") != "assistant") continue;
        const long long now = WallNanos();
        const std::string text = content.dump();
        const auto at = text.find("t=");
        if (at == std::string::npos) continue;
        const long long sent = std::strtoll(text.c_str() + at + 2, nullptr, 10);
        fig.latency_ms.push_back(static_cast<double>(now - sent) / 1e6);
        ++fig.messages;
        fig.last = Clock::now();
      }
    });
  }
  while (ready < clients) std::this_thread::yield();
  const auto start = Clock::now();
  conns[0]->Send({{"type", "send_prompt"},
                  {"session_id", id},
                  {"prompt", fmt::format("count={} rate={} bytes=200", count, rate)}});
  for (auto& t : readers) t.join();

  Run run;
  std::vector<double> all;
  double slowest = 1e18;
  for (const ClientFigures& fig : figures) {
    run.complete = run.complete && fig.complete;
    const double seconds = std::chrono::duration<double>(fig.last - start).count();
    slowest = std::min(slowest, seconds > 0 ? static_cast<double>(fig.messages) / seconds : 0.0);
    all.insert(all.end(), fig.latency_ms.begin(), fig.latency_ms.end());
  }
  run.per_client_rate = slowest;
  run.p50_ms = Percentile(all, 0.50);
  run.p99_ms = Percentile(all, 0.99);
  fs::remove_all(work);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const long volume = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 20000;
  const fs::path home = fs::temp_directory_path() / ("rezaza-e2e-bench-home-" + rezaza::base::NewUUID());
  fs::create_directories(home / "bin");
  fs::create_symlink(REZAZA_PACED_CLI, home / "bin" / "claude");
  rezaza::e2e::ServerOptions options{.home = home.string(), .cli_dir = (home / "bin").string()};

  std::string error;
  auto server = ServerProcess::Start(options, error);
  if (!server) {
    fmt::print(stderr, "{}\n", error);
    return 1;
  }
  // Ten clients of one session and the runs before them: room for more than the first
  // start's ten connections.
  server->Stop();
  {
    const fs::path path = home / ".claude" / "rezaza" / "config.json";
    std::ifstream in(path);
    json config = json::parse(in);
    config["agent"]["max_concurrent_sessions"] = 64;
    std::ofstream(path) << config.dump(2);
  }
  server = ServerProcess::Start(options, error);
  if (!server) {
    fmt::print(stderr, "{}\n", error);
    return 1;
  }

  struct Row {
    const char* what;
    int clients;
    long count;
    long rate;
  };
  const Row rows[] = {
      {"throughput, 1 client", 1, volume, 0},
      {"throughput, 10 clients", 10, volume, 0},
      {"latency at 1,000 msg/s, 1 client", 1, 5000, 1000},
      {"latency at 1,000 msg/s, 10 clients", 10, 5000, 1000},
  };
  fmt::print("{:<36} {:>8} {:>14} {:>9} {:>9}\n", "run", "messages", "msg/s/client", "p50 ms", "p99 ms");
  for (const Row& row : rows) {
    Run r = Measure(*server, row.clients, row.count, row.rate);
    fmt::print("{:<36} {:>8} {:>14.0f} {:>9.2f} {:>9.2f}{}\n", row.what, row.count, r.per_client_rate, r.p50_ms,
               r.p99_ms, r.complete ? "" : "  (incomplete)");
    std::fflush(stdout);
  }
  fmt::print("resident memory of the program at the end: {} KiB\n", server->RssKiB());
  server->Stop();
  fs::remove_all(home);
  return 0;
}
