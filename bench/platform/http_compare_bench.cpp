// Today's HTTP server beside the first release's thread-per-connection server
// (first_server/), in one process, over loopback, with the same Router handler (GET /hello,
// a 12-byte body). For each server and round:
//   latency   one keep-alive connection, requests back to back: p50 and p99 of each
//             request's time from its write to the whole answer
//   paced     the same with a pause between requests longer than any hold of a
//             connection on its thread, so each request starts from a waiting connection
//   rate N    N keep-alive connections (one client thread each), closed loop: requests/s
// and beside each the CPU time of the process per request, and of the servers alone (the
// process less the client threads' own CPU time).
//
//   rezaza_http_compare_bench [rounds] [seconds per rate] [requests per latency run]
//                             [case: latency|paced|rate, all when absent]
//                             [server: today|first, both when absent]
// (the paced case runs a twentieth of the latency run's requests, at least 300).
//
// Pin it when measuring, e.g. `taskset -c 0-5 rezaza_http_compare_bench 3 2 20000`.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "first_server/first_server.h"
#include "platform/http/server.h"
#include "support/figures.h"

namespace http = rezaza::platform::http;
namespace first = rezaza::bench::first_http;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kBody = "hello world\n";
// Longer than the time today's server keeps a finished connection on its pool thread.
constexpr auto kPacedGap = std::chrono::milliseconds(5);
constexpr int kPacedRequests = 300;  // at least
constexpr int kWarmupRequests = 1000;

void AddRoute(http::Router& router) {
  router.Get("/hello", [](http::Ctx& c) { return c.SendString(std::string(kBody)); });
}

double ThreadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// A blocking keep-alive client connection that sends GET /hello and reads whole answers.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    request_ = fmt::format("GET /hello HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One request and its whole answer; false when the connection failed or the answer was
  // not a 200 with the route's body.
  bool RoundTrip() {
    if (fd_ < 0) return false;
    if (::send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request_.size())) {
      return false;
    }
    while (true) {
      const std::size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        const std::size_t cl = buf_.find("Content-Length: ");
        const std::size_t len = cl < end ? std::stoul(buf_.substr(cl + 16)) : 0;
        if (buf_.size() >= end + 4 + len) {
          const bool ok = buf_.starts_with("HTTP/1.1 200") && std::string_view(buf_).substr(end + 4, len) == kBody;
          buf_.erase(0, end + 4 + len);
          return ok;
        }
      }
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string request_;
  std::string buf_;
};

struct Row {
  std::string what;
  double p50_us = -1, p99_us = -1, rate = 0, cpu_us = 0, server_cpu_us = 0;
  long failed = 0;
};

// One connection: `count` requests, each `gap` after the last answer; latency percentiles.
Row Latency(int port, std::string what, int count, Clock::duration gap) {
  Row row{.what = std::move(what)};
  Client client(port);
  for (int i = 0; i < kWarmupRequests / (gap == Clock::duration::zero() ? 1 : 20); ++i) {
    if (!client.RoundTrip()) ++row.failed;
  }
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(count));
  const double cpu0 = rezaza::bench::CpuSeconds();
  const double own0 = ThreadCpuSeconds();
  const auto start = Clock::now();
  Clock::duration slept{};
  for (int i = 0; i < count; ++i) {
    if (gap != Clock::duration::zero()) {
      const auto before = Clock::now();
      std::this_thread::sleep_for(gap);
      slept += Clock::now() - before;
    }
    const auto t0 = Clock::now();
    if (!client.RoundTrip()) ++row.failed;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const double busy = std::chrono::duration<double>(Clock::now() - start - slept).count();
  const double cpu = rezaza::bench::CpuSeconds() - cpu0;
  const double own = ThreadCpuSeconds() - own0;
  std::sort(us.begin(), us.end());
  row.p50_us = us[us.size() / 2];
  row.p99_us = us[static_cast<std::size_t>(0.99 * static_cast<double>(us.size() - 1))];
  row.rate = count / busy;
  row.cpu_us = cpu / count * 1e6;
  row.server_cpu_us = (cpu - own) / count * 1e6;
  return row;
}

// `connections` client threads in a closed loop for `seconds`.
Row Rate(int port, int connections, double seconds) {
  Row row{.what = fmt::format("rate {}", connections)};
  std::atomic<bool> go{false}, stop{false};
  std::atomic<int> ready{0};
  std::atomic<long> done{0}, failed{0};
  std::vector<double> own(static_cast<std::size_t>(connections));
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      Client client(port);
      for (int w = 0; w < 50; ++w) (void)client.RoundTrip();
      ++ready;
      while (!go.load()) std::this_thread::yield();
      const double t0 = ThreadCpuSeconds();
      long local = 0, bad = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (client.RoundTrip()) {
          ++local;
        } else {
          ++bad;
          break;
        }
      }
      own[static_cast<std::size_t>(i)] = ThreadCpuSeconds() - t0;
      done += local;
      failed += bad;
    });
  }
  while (ready.load() < connections) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double cpu0 = rezaza::bench::CpuSeconds();
  const auto start = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = rezaza::bench::CpuSeconds() - cpu0;
  double clients = 0;
  for (double c : own) clients += c;
  const double n = static_cast<double>(std::max(1L, done.load()));
  row.rate = static_cast<double>(done.load()) / wall;
  row.cpu_us = cpu / n * 1e6;
  row.server_cpu_us = (cpu - clients) / n * 1e6;
  row.failed = failed.load();
  return row;
}

// The cases whose name starts with `only` (all for "").
std::vector<Row> Measure(int port, double seconds, int requests, std::string_view only) {
  std::vector<Row> rows;
  if (std::string_view("latency").starts_with(only)) {
    rows.push_back(Latency(port, "latency", requests, Clock::duration::zero()));
  }
  if (std::string_view("paced").starts_with(only)) {
    rows.push_back(Latency(port, "paced", std::max(kPacedRequests, requests / 20), kPacedGap));
  }
  for (int n : {1, 8, 64}) {
    if (std::string_view("rate").starts_with(only)) rows.push_back(Rate(port, n, seconds));
  }
  return rows;
}

void Print(int round, std::string_view server, const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    std::string p50 = r.p50_us < 0 ? "" : fmt::format("{:.1f}", r.p50_us);
    std::string p99 = r.p99_us < 0 ? "" : fmt::format("{:.1f}", r.p99_us);
    fmt::print("{:>5}  {:<8} {:<9} {:>8} {:>8} {:>10.0f} {:>11.1f} {:>11.1f} {:>6}\n", round, server, r.what, p50, p99,
               r.rate, r.cpu_us, r.server_cpu_us, r.failed);
  }
  std::fflush(stdout);
}

// Serves with a `ServerT` (today's or the first release's) for the length of `run`.
template <class ServerT>
std::vector<Row> ServedBy(const std::function<std::vector<Row>(int)>& run) {
  ServerT server;
  AddRoute(server.router());
  auto listener = http::Listener::Bind("127.0.0.1:0");
  if (!listener || !server.Start(std::move(*listener))) return {};
  auto rows = run(server.port());
  (void)server.Shutdown(std::chrono::seconds(2));
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::stoi(argv[1]) : 3;
  const double seconds = argc > 2 ? std::stod(argv[2]) : 2.0;
  const int requests = argc > 3 ? std::stoi(argv[3]) : 20000;
  const std::string only = argc > 4 ? argv[4] : "";
  const std::string servers = argc > 5 ? argv[5] : "both";
  fmt::print(
      "load average at start: {}; {} rounds, {} s per rate, {} requests "
      "per latency run, paced gap {} ms\n",
      LoadAverage(), rounds, seconds, requests, kPacedGap.count());
  fmt::print(
      "round  server   case        p50 µs   p99 µs      req/s  CPU "
      "µs/req  server µs/req failed\n");
  const auto run = [&](int port) { return Measure(port, seconds, requests, only); };
  const auto today = [&](int round) {
    if (servers != "first") Print(round, "today", ServedBy<http::Server>(run));
  };
  const auto first = [&](int round) {
    if (servers != "today") Print(round, "first", ServedBy<first::Server>(run));
  };
  for (int round = 1; round <= rounds; ++round) {
    // Alternate which server goes first, so a change of the machine's load falls on both.
    if (round % 2 == 1) {
      today(round);
      first(round);
    } else {
      first(round);
      today(round);
    }
  }
  fmt::print("load average at end: {}\n", LoadAverage());
  return 0;
}
