// rezaza_model_cache_bench [MiB] [runs] [folder]
//
// Writes (once, under `folder`, default /tmp/rezaza-model-cache-bench) a cached model file
// of `MiB` MiB (default 512), serves the model-cache routes on 127.0.0.1 and measures, as the
// median of `runs` (default 5): a cache HIT of the file read by an http client that drops
// the bytes and by a plain socket reader, beside `cat file > /dev/null` from the page cache. Each figure comes with the
// rate, the CPU time of this process (server and client) per GiB, and the peak resident
// memory before and after the HITs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/http/listener.h"
#include "platform/http/server.h"
#include "platform/httpclient/client.h"
#include "server/handlers/model_cache_handler.h"
#include "server/routes/route_table.h"

namespace {

namespace fs = std::filesystem;
namespace http = rezaza::platform::http;
namespace httpclient = rezaza::platform::httpclient;

double cpuSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long peakRssKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

struct Figure {
  double median_ms = 0, cpu_ms = 0;
};

Figure measure(int runs, int who, const std::function<void()>& fn) {
  std::vector<double> ms;
  const double cpu0 = cpuSeconds(who);
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], (cpuSeconds(who) - cpu0) * 1000 / runs};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const fs::path root = argc > 3 ? fs::path(argv[3]) : fs::path("/tmp/rezaza-model-cache-bench");
  const fs::path file = root / "bench-v" / "model.onnx";
  const std::uint64_t size = std::uint64_t{mib} << 20;
  std::error_code ec;
  if (fs::file_size(file, ec) != size) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
    for (std::size_t i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  rezaza::server::handlers::ModelCacheHandler handler({.cache_dir = root.string(), .repos = {}});
  http::ServerOptions options;
  options.allowed_hosts.push_back("127.0.0.1");
  http::Server server(options);
  rezaza::server::routes::RegisterRoutes(server.router(), {.model_cache = &handler});
  auto listener = http::Listener::Bind("127.0.0.1:0");
  if (!listener.ok() || !server.Start(std::move(*listener)).ok()) {
    std::fprintf(stderr, "cannot serve on loopback\n");
    return 1;
  }
  const std::string url = fmt::format("http://{}/api/model-cache/bench-v/model.onnx", server.addr());
  httpclient::Client client;
  auto hit = [&] {
    std::uint64_t got = 0;
    httpclient::Request req{.method = "GET", .url = url};
    req.decompress = false;
    auto res = client.Stream(rezaza::base::Background(), req,
                             {.on_response = nullptr, .on_data = [&](std::string_view d) {
                                got += d.size();
                                return rezaza::base::OkStatus();
                              }});
    if (!res.ok() || res->status != 200 || got != size) {
      std::fprintf(stderr, "HIT failed (%llu bytes)\n", static_cast<unsigned long long>(got));
      std::exit(1);
    }
  };
  // The same HIT read by a plain socket into one reused buffer: the server's own cost.
  const int port = std::atoi(server.addr().substr(server.addr().rfind(':') + 1).c_str());
  auto raw_hit = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::exit(1);
    const std::string req = fmt::format(
        "GET /api/model-cache/bench-v/model.onnx HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", server.addr());
    if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) std::exit(1);
    static std::string buf(4 << 20, '\0');
    std::uint64_t got = 0;
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) got += static_cast<std::uint64_t>(n);
    ::close(fd);
    if (got < size) {
      std::fprintf(stderr, "raw HIT short (%llu bytes)\n", static_cast<unsigned long long>(got));
      std::exit(1);
    }
  };
  const std::string cat = fmt::format("cat '{}' > /dev/null", file.string());
  auto run_cat = [&] {
    if (std::system(cat.c_str()) != 0) std::exit(1);
  };
  run_cat();  // into the page cache
  hit();
  const long rss_before = peakRssKiB();
  Figure h = measure(runs, RUSAGE_SELF, hit);
  const long rss_after = peakRssKiB();
  Figure r = measure(runs, RUSAGE_SELF, raw_hit);
  Figure c = measure(runs, RUSAGE_CHILDREN, run_cat);
  const double gib = static_cast<double>(size) / (1 << 30);
  std::printf("file %zu MiB, %d runs (median)\n", mib, runs);
  std::printf("cache HIT, http client:    %8.1f ms  %7.0f MiB/s  CPU %7.1f ms/GiB\n", h.median_ms,
              mib / (h.median_ms / 1000), h.cpu_ms / gib);
  std::printf("cache HIT, socket client:  %8.1f ms  %7.0f MiB/s  CPU %7.1f ms/GiB\n", r.median_ms,
              mib / (r.median_ms / 1000), r.cpu_ms / gib);
  std::printf("cat > /dev/null:           %8.1f ms  %7.0f MiB/s  CPU %7.1f ms/GiB\n", c.median_ms,
              mib / (c.median_ms / 1000), c.cpu_ms / gib);
  std::printf("HIT / cat rate: %.2f (http client), %.2f (socket client)\n", c.median_ms / h.median_ms,
              c.median_ms / r.median_ms);
  std::printf("peak RSS: %ld KiB after warm-up, %ld KiB after the HITs\n", rss_before, rss_after);
  (void)server.Shutdown(std::chrono::seconds(2));
  return 0;
}
