// rezaza_apps_proxy_bench [seconds]
//
// An app on 127.0.0.1 answers GET /1k and /1m with bodies of 1 KiB and 1 MiB. Each is asked
// directly (the anchor: the floor of this machine) and through the published apps' proxy
// (AppsHandler::AppProxyMiddleware on a server of its own, the app registered under
// "app.dev.bench.test"), by 1 and by 32 clients that each keep one connection alive (the http
// client, one per thread), for `seconds` each (default 3). Printed per case: p50 and p99
// latency, requests per second, the CPU time of this process (app, proxy and clients) per
// request, and for the proxy the added p50/p99 and the ratio of its rate to direct access.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "platform/http/listener.h"
#include "platform/http/server.h"
#include "platform/httpclient/client.h"
#include "server/handlers/apps_handler.h"
#include "support/figures.h"

namespace {

using rezaza::bench::CpuSeconds;

namespace http = rezaza::platform::http;
namespace httpclient = rezaza::platform::httpclient;
namespace handlers = rezaza::server::handlers;
using Clock = std::chrono::steady_clock;

// The host the proxy must recognise: the registered name "app", then the subdomain "dev" and the
// domain "bench.test" given to the handler in main. Change these together.
constexpr std::string_view kAppHost = "app.dev.bench.test";

// The figures cover successful requests only. They stay zero when none succeeded, while errors is
// still filled in.
struct Result {
  double p50_us = 0, p99_us = 0, rps = 0, cpu_us_per_request = 0;
  long errors = 0;
};

// Closed loop: each client sends its next request only after the last one ended, so slower answers
// also lower the offered load.
Result run(const std::string& url, bool via_proxy, int clients, double seconds) {
  // One vector per client, sized before the threads start. Each thread appends only to its own, so
  // no lock is needed, and they are merged after the joins.
  std::vector<std::vector<double>> lat(clients);
  std::atomic<long> errors{0};
  std::atomic<bool> stop{false};
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      httpclient::Client client({.idle_connections = 1});
      httpclient::Request req{.method = "GET", .url = url};
      req.redirects = httpclient::Redirects::kNone;
      req.decompress = false;
      // The URL names the proxy's own address and port, so the app wanted has to be told by the
      // Host header.
      if (via_proxy) req.headers.Set("Host", kAppHost);
      while (!stop.load(std::memory_order_relaxed)) {
        const auto s = Clock::now();
        auto res = client.Do(rezaza::base::Background(), req);
        const auto e = Clock::now();
        if (!res.ok() || res->status != 200) {
          // A failure leaves no latency sample and is retried at once, yet its time and CPU still
          // count in the totals divided below.
          ++errors;
          continue;
        }
        lat[i].push_back(std::chrono::duration<double, std::micro>(e - s).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // Clients look at the flag only between requests, so those in flight finish and are counted.
  // Hence the wall time is taken after the joins rather than assumed to be `seconds`.
  stop = true;
  for (auto& t : threads) t.join();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Result r;
  r.errors = errors;
  // Without samples, the indexing and the division by the count below would be invalid.
  if (all.empty()) return r;
  r.p50_us = all[all.size() / 2];
  // With 1000 sorted samples this is index 990; with 10 it is index 9, the slowest one.
  r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  r.rps = static_cast<double>(all.size()) / wall;
  r.cpu_us_per_request = cpu * 1e6 / static_cast<double>(all.size());
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  // The handlers capture both bodies by reference, so they are declared before the server and
  // outlive it.
  const std::string kib(1024, 'k');
  const std::string mib(1 << 20, 'm');

  http::Server app;
  app.router().Get("/1k", [&](http::Ctx& c) { return c.Send(kib, "application/octet-stream"); });
  app.router().Get("/1m", [&](http::Ctx& c) { return c.Send(mib, "application/octet-stream"); });
  // Port 0 lets the system pick a free port; the real one is read back through addr() and port().
  auto app_ln = http::Listener::Bind("127.0.0.1:0");
  if (!app_ln.ok() || !app.Start(std::move(*app_ln)).ok()) return std::fprintf(stderr, "app did not start\n"), 1;

  auto apps = handlers::NewAppsHandler({.subdomain = "dev", .apps_domain = "bench.test"});
  http::Server proxy({.allowed_hosts = handlers::AppsAllowedHosts("dev", "bench.test")});
  proxy.router().Post("/register", [&](http::Ctx& c) { return apps->HandleRegisterApp(c); });
  proxy.router().Use(apps->AppProxyMiddleware()).BodyLimit(handlers::kAppBodyLimit).ClaimBody(apps->BodyClaim());
  auto proxy_ln = http::Listener::Bind("127.0.0.1:0");
  if (!proxy_ln.ok() || !proxy.Start(std::move(*proxy_ln)).ok()) return std::fprintf(stderr, "proxy did not start\n"), 1;
  {
    // The app has to be running by now, as its port goes into the registration, and without a
    // registration the proxied runs would have no target.
    httpclient::Client client;
    httpclient::Request reg{.method = "POST", .url = fmt::format("http://{}/register", proxy.addr())};
    reg.body = fmt::format(R"({{"name":"app","port":{}}})", app.port());
    reg.headers.Set("Content-Type", "application/json");
    auto res = client.Do(rezaza::base::Background(), reg);
    if (!res.ok() || res->status != 200) return std::fprintf(stderr, "registration failed\n"), 1;
  }

  std::printf("| body | clients | path | p50 µs | p99 µs | req/s | CPU µs/req | added p50/p99 µs | rate vs direct |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  for (const std::string_view path : {"/1k", "/1m"}) {
    for (int clients : {1, 32}) {
      // The two runs follow one another, so they don't compete for the CPU. By default the eight
      // runs take about 24 seconds.
      const Result direct = run(fmt::format("http://{}{}", app.addr(), path), false, clients, seconds);
      const Result proxied = run(fmt::format("http://{}{}", proxy.addr(), path), true, clients, seconds);
      const std::string body = path == "/1k" ? "1 KiB" : "1 MiB";
      std::printf("| %s | %d | direct | %.0f | %.0f | %.0f | %.0f | — | — |\n", body.c_str(), clients, direct.p50_us,
                  direct.p99_us, direct.rps, direct.cpu_us_per_request);
      // The added latency subtracts percentiles of two separate runs, not paired requests, so
      // noise can make it negative. A ratio of 0.50 means half the direct rate.
      std::printf("| %s | %d | proxy | %.0f | %.0f | %.0f | %.0f | %.0f / %.0f | %.2f |\n", body.c_str(), clients,
                  proxied.p50_us, proxied.p99_us, proxied.rps, proxied.cpu_us_per_request,
                  proxied.p50_us - direct.p50_us, proxied.p99_us - direct.p99_us,
                  direct.rps > 0 ? proxied.rps / direct.rps : 0.0);
      if (direct.errors + proxied.errors > 0) {
        std::printf("(errors: direct %ld, proxy %ld)\n", direct.errors, proxied.errors);
      }
      // Shows each finished case at once even when stdout is a pipe or a file, where it is
      // normally fully buffered.
      std::fflush(stdout);
    }
  }
  (void)proxy.Shutdown(std::chrono::seconds(2));
  (void)app.Shutdown(std::chrono::seconds(2));
  return 0;
}
