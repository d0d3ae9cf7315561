// rezaza_credproxy_bench [requests] [gigabytes]
//
// A loopback upstream on 127.0.0.1 answers a small POST, a stream of server-sent events (one
// each 10 ms, each carrying the upstream's clock at its write) and a streamed body of
// `gigabytes` GiB (default 1). Each is asked directly (the anchor: this machine's floor in
// the same run) and through the credential proxy with a session token, which puts the real
// key on the request. Printed: for the small POST (`requests`, default 10,000, one client
// on a kept-alive connection) p50 and p99 latency, the proxy's added p50/p99 and the CPU
// time of this process (upstream, proxy and client) per request; for the events each
// event's delay from the upstream's write to the client's read, p50/p99 and added p99, and
// whether the first byte arrived before the upstream ended; for the long body the rate, CPU
// per GiB and the resident memory before, at its peak and after. The load average is printed
// first and last, since the machine may be shared.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "credproxy/server.h"
#include "credproxy/token.h"
#include "platform/http/ctx.h"
#include "platform/http/listener.h"
#include "platform/http/server.h"
#include "platform/httpclient/client.h"
#include "support/figures.h"

namespace {

using rezaza::bench::CpuSeconds;

namespace http = rezaza::platform::http;
namespace httpclient = rezaza::platform::httpclient;
namespace credproxy = rezaza::credproxy;
using Clock = std::chrono::steady_clock;

// Both the token minting and the proxy's lookup get a session id, but the lookup lambda in main
// ignores it, so no session with this id has to exist.
constexpr std::string_view kSession = "6a1f0f4e-8d1b-4d25-9a8e-0c1d2e3f4a5b";
// With a 10 ms pause after each event, 200 events keep the stream open for at least 2 s.
constexpr int kEvents = 200;
constexpr auto kEventGap = std::chrono::milliseconds(10);
// 65,536 bytes per write. main rounds the long body up to a multiple of this, so changing it also
// changes the exact length expected.
constexpr std::size_t kPiece = 64 << 10;

// Current resident memory, not a high-water mark, so a caller that wants a peak has to sample it
// repeatedly. Gives -1 when no VmRSS line is found.
long rssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // "VmRSS:" is six characters long; atol then skips the blanks and stops at the unit after the
    // number.
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The upstream handler and the client callback both stamp with this clock. Their difference is a
// true delay because they run on one machine with one monotonic clock.
std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Sorts its own copy, so the caller's samples keep their order. The index is size * p / 100: 200
// samples at p = 99 give index 198, the second largest. The min keeps p = 100 inside the vector,
// and no samples give 0.
double pct(std::vector<double> v, int p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * p / 100)];
}

// One of the two paths being compared; the same request code runs against either.
struct Target {
  std::string base;  // the URL root of "/v1/..."
  bool proxied;
};

// Redirects and decompression are off, so one call stays one exchange and the body is counted as
// it was sent. Only a proxied target gets a token; the upstream's handlers look at no key.
httpclient::Request request(const Target& t, std::string method, std::string_view path) {
  httpclient::Request req{.method = std::move(method), .url = t.base + std::string(path)};
  req.redirects = httpclient::Redirects::kNone;
  req.decompress = false;
  req.headers.Set("anthropic-version", "2023-06-01");
  if (t.proxied) req.headers.Set("X-Api-Key", credproxy::MintToken(kSession, credproxy::Kind::kAnthropic));
  return req;
}

// Times are in microseconds; the percentiles cover successful requests alone.
struct Small {
  double p50 = 0, p99 = 0, cpu_us = 0;
  long errors = 0;
};

// Builds the request once and sends it n times, so minting the token and filling in the headers
// stay outside the timings.
Small smallPosts(const Target& t, int n) {
  // A fresh client per run with one idle connection: the requests follow one another, so one kept
  // connection is enough, and the two paths share no client state.
  httpclient::Client client({.idle_connections = 1});
  httpclient::Request req = request(t, "POST", "/v1/messages");
  req.body = R"({"model":"bench","max_tokens":1,"messages":[{"role":"user","content":"hi"}]})";
  req.headers.Set("Content-Type", "application/json");
  for (int i = 0; i < 100; ++i) (void)client.Do(rezaza::base::Background(), req);  // warm the pools
  std::vector<double> lat;
  // Room for every sample up front, so the vector does not reallocate between timed requests.
  lat.reserve(n);
  Small out;
  const double cpu0 = CpuSeconds();
  for (int i = 0; i < n; ++i) {
    const auto s = Clock::now();
    auto res = client.Do(rezaza::base::Background(), req);
    const auto e = Clock::now();
    // A failure is counted but leaves no latency, since a quick refusal would pull the percentiles
    // down.
    if (!res.ok() || res->status != 200) {
      ++out.errors;
      continue;
    }
    lat.push_back(std::chrono::duration<double, std::micro>(e - s).count());
  }
  // Seconds to microseconds, shared over the successful requests: 0.5 s over 10,000 requests is 50
  // µs each. The max avoids dividing by zero when none succeeded.
  out.cpu_us = (CpuSeconds() - cpu0) * 1e6 / std::max<std::size_t>(1, lat.size());
  out.p50 = pct(lat, 50);
  out.p99 = pct(lat, 99);
  return out;
}

struct Events {
  double p50 = 0, p99 = 0;
  int received = 0;
  bool first_before_end = false;
};

// Reads the event stream to its end and only then looks at stream_end_ns, which the upstream
// handler sets after its last pause.
Events events(const Target& t, const std::atomic<std::int64_t>& stream_end_ns) {
  httpclient::Client client({.idle_connections = 1});
  httpclient::Request req = request(t, "GET", "/v1/sse");
  std::vector<double> delays;
  std::string buf;
  std::int64_t first_ns = 0;
  auto res = client.Stream(rezaza::base::Background(), req,
                           {.on_response = nullptr, .on_data = [&](std::string_view data) {
                              // Taken before any parsing, so the parsing is not part of the delay.
                              // Events that arrive in one piece share this time.
                              const std::int64_t now = nowNs();
                              if (first_ns == 0) first_ns = now;
                              buf.append(data);
                              // A piece may end inside an event or hold several. Whole events are
                              // cut off at their blank line and the remainder waits for the next
                              // piece: "data: 5\n\nda" yields "data: 5" and leaves "da".
                              for (std::size_t end; (end = buf.find("\n\n")) != std::string::npos;) {
                                const std::string event = buf.substr(0, end);
                                buf.erase(0, end + 2);
                                if (event.starts_with("data: ")) {
                                  // The number after the six characters of "data: " is the write
                                  // time in nanoseconds; 250,000 ns of difference becomes 250 µs.
                                  delays.push_back((now - std::atoll(event.c_str() + 6)) / 1e3);
                                }
                              }
                              return rezaza::base::OkStatus();
                            }});
  Events out;
  if (!res.ok()) return out;
  out.received = static_cast<int>(delays.size());
  out.p50 = pct(delays, 50);
  out.p99 = pct(delays, 99);
  // An end of 0 means the handler never finished, which gives false. The end lies at least 2 s
  // after the first write, so a path that held back the whole stream would also give false.
  out.first_before_end = first_ns != 0 && first_ns < stream_end_ns.load();
  return out;
}

// The memory figures are in KiB and cover the whole process, upstream and proxy included.
struct Long {
  double seconds = 0, cpu_s = 0;
  std::uint64_t bytes = 0;
  long rss_before = 0, rss_peak = 0, rss_after = 0;
};

// Counts the body without keeping it, so memory growth during the run does not come from this
// callback storing data.
Long longBody(const Target& t) {
  httpclient::Client client({.idle_connections = 1});
  httpclient::Request req = request(t, "GET", "/v1/big");
  Long out;
  out.rss_before = out.rss_peak = rssKiB();
  std::uint64_t next_sample = 0;
  const double cpu0 = CpuSeconds();
  const auto s = Clock::now();
  auto res = client.Stream(rezaza::base::Background(), req,
                           {.on_response = nullptr, .on_data = [&](std::string_view data) {
                              out.bytes += data.size();
                              // Reading /proc for each piece would disturb the rate, so memory is
                              // sampled at the first piece and then about every 32 MiB, some 32
                              // times per GiB. A spike between two samples goes unseen.
                              if (out.bytes >= next_sample) {
                                out.rss_peak = std::max(out.rss_peak, rssKiB());
                                next_sample = out.bytes + (32 << 20);
                              }
                              return rezaza::base::OkStatus();
                            }});
  out.seconds = std::chrono::duration<double>(Clock::now() - s).count();
  out.cpu_s = CpuSeconds() - cpu0;
  // Read while the client is still alive, so its buffers and kept connection count here.
  out.rss_after = rssKiB();
  if (!res.ok()) std::printf("(long body failed: %s)\n", res.error().message().c_str());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 10'000;
  const double gigabytes = argc > 2 ? std::atof(argv[2]) : 1.0;
  // Whole pieces, as the upstream writes them.
  const std::uint64_t long_bytes =
      (static_cast<std::uint64_t>(gigabytes * (1ull << 30)) + kPiece - 1) / kPiece * kPiece;
  std::printf("load average at start: %s\n", loadAverage().c_str());

  // Written by the upstream's handler and read by main's thread, hence atomic. It is declared
  // before the server, like the piece and the length, because the handlers hold references to
  // them.
  std::atomic<std::int64_t> stream_end_ns{0};
  const std::string piece(kPiece, 'x');
  http::Server upstream;
  upstream.router().Post("/v1/messages", [](http::Ctx& c) {
    return c.Send(R"({"id":"msg_bench","type":"message","content":[]})", "application/json");
  });
  upstream.router().Get("/v1/sse", [&](http::Ctx& c) -> rezaza::base::Status {
    c.Set("Content-Type", "text/event-stream");
    for (int i = 0; i < kEvents; ++i) {
      if (auto st = c.StreamWrite(fmt::format("data: {}\n\n", nowNs())); !st) return st;
      // The pause also follows the last event, so the recorded end is later than the last write.
      std::this_thread::sleep_for(kEventGap);
    }
    stream_end_ns = nowNs();
    return rezaza::base::OkStatus();
  });
  upstream.router().Get("/v1/big", [&](http::Ctx& c) -> rezaza::base::Status {
    c.Set("Content-Type", "application/octet-stream");
    // The length is a whole number of pieces, so the loop sends exactly long_bytes: 1 GiB is
    // 16,384 writes.
    for (std::uint64_t sent = 0; sent < long_bytes; sent += piece.size()) {
      if (auto st = c.StreamWrite(piece); !st) return st;
    }
    return rezaza::base::OkStatus();
  });
  // Port 0 lets the system pick a free port; the base URL is therefore built from addr() after the
  // start.
  auto up_ln = http::Listener::Bind("127.0.0.1:0");
  if (!up_ln.ok() || !upstream.Start(std::move(*up_ln)).ok()) return std::fprintf(stderr, "upstream did not start\n"), 1;
  const std::string upstream_base = "http://" + upstream.addr();

  // Sends every session and kind to the same upstream, so both paths end in the same handlers. The
  // lambda refers to upstream_base, which must outlive the proxy.
  auto proxy = credproxy::Start(
      [&](const rezaza::base::ContextPtr&, std::string_view, credproxy::Kind) -> rezaza::base::Result<credproxy::Upstream> {
        return credproxy::Upstream{.BaseURL = upstream_base, .APIKey = "sk-bench-real-key"};
      },
      0);
  if (!proxy.ok()) return std::fprintf(stderr, "proxy did not start: %s\n", proxy.error().message().c_str()), 1;
  const Target direct{upstream_base, false};
  const Target proxied{(*proxy)->BaseURL(credproxy::Kind::kAnthropic), true};

  const Small sd = smallPosts(direct, requests);
  const Small sp = smallPosts(proxied, requests);
  std::printf("\nsmall POST, %d requests, one client\n", requests);
  std::printf("| path | p50 µs | p99 µs | CPU µs/req | added p50 / p99 µs | errors |\n|---|---|---|---|---|---|\n");
  std::printf("| direct | %.0f | %.0f | %.0f | — | %ld |\n", sd.p50, sd.p99, sd.cpu_us, sd.errors);
  // The added figures are differences of two percentiles, not percentiles of per-request
  // differences: 130 µs against 80 µs prints 50.
  std::printf("| proxy | %.0f | %.0f | %.0f | %.0f / %.0f | %ld |\n", sp.p50, sp.p99, sp.cpu_us, sp.p50 - sd.p50,
              sp.p99 - sd.p99, sp.errors);

  // Back to "not ended" before each run, so no run is judged by an earlier end time.
  stream_end_ns = 0;
  const Events ed = events(direct, stream_end_ns);
  stream_end_ns = 0;
  const Events ep = events(proxied, stream_end_ns);
  std::printf("\nevents, %d at %lld ms, delay from the upstream's write to the client's read\n", kEvents,
              static_cast<long long>(kEventGap.count()));
  std::printf("| path | received | p50 µs | p99 µs | added p99 µs | first byte before the end |\n|---|---|---|---|---|---|\n");
  std::printf("| direct | %d | %.0f | %.0f | — | %s |\n", ed.received, ed.p50, ed.p99, ed.first_before_end ? "yes" : "no");
  std::printf("| proxy | %d | %.0f | %.0f | %.0f | %s |\n", ep.received, ep.p50, ep.p99, ep.p99 - ed.p99,
              ep.first_before_end ? "yes" : "no");

  std::printf("\nstreamed body of %.2f GiB\n", gigabytes);
  std::printf("| path | MiB/s | CPU s/GiB | RSS before / peak / after MiB |\n|---|---|---|---|\n");
  for (const Target& t : {direct, proxied}) {
    const Long l = longBody(t);
    // Uses the bytes that arrived, so CPU per GiB still fits a body that was cut short.
    const double gib = static_cast<double>(l.bytes) / (1ull << 30);
    std::printf("| %s | %.0f | %.2f | %ld / %ld / %ld |%s\n", t.proxied ? "proxy" : "direct",
                l.bytes / (1024.0 * 1024.0) / std::max(l.seconds, 1e-9), gib > 0 ? l.cpu_s / gib : 0.0,
                l.rss_before / 1024, l.rss_peak / 1024, l.rss_after / 1024,
                l.bytes == long_bytes ? "" : " (incomplete)");
    // Each row can take long; flushing shows it at once even when the output goes to a pipe.
    std::fflush(stdout);
  }
  std::printf("\nload average at the end: %s\n", loadAverage().c_str());
  (void)(*proxy)->Close();
  (void)upstream.Shutdown(std::chrono::seconds(2));
  return 0;
}
