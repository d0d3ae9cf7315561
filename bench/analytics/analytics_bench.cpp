// The conversation loader and GET /api/stats over a generated corpus of transcripts shaped
// like the Claude Code CLI's: user and assistant lines with usage, tool uses and tool
// results, timestamps, a few broken lines, in projects/<folder>/<uuid>.jsonl.
//
//   rezaza_analytics_bench gen DIR [seed] [files] [megabytes]   the corpus in DIR/.claude
//   rezaza_analytics_bench load DIR [runs]                       LoadConversations, warm and cold
//   rezaza_analytics_bench stats DIR [runs]                      GET /api/stats over loopback
//
// Cold runs first evict each file from the page cache (posix_fadvise DONTNEED), so they read
// from the disk without dropping the caches of the whole machine.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "analytics/conversation.h"
#include "base/context.h"
#include "base/files.h"
#include "database/database.h"
#include "database/repository.h"
#include "platform/http/listener.h"
#include "platform/http/server.h"
#include "platform/httpclient/client.h"
#include "server/handlers/analytics_handler.h"

namespace fs = std::filesystem;
using namespace rezaza;  // a program, not a header

namespace {

// Deterministic from the seed on every platform (the standard distributions are not).
class Rand {
 public:
  explicit Rand(std::uint64_t seed) : gen_(seed) {}
  // Gives 0 to n - 1, so n must not be 0. The modulo has a slight bias, which does not matter for
  // n this far below 2^64.
  std::uint64_t Below(std::uint64_t n) { return gen_() % n; }
  std::string Hex(int n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; ++i) s += kDigits[Below(16)];
    return s;
  }
  // Returns at least the asked number of bytes: whole words are added until the length is reached,
  // so it can overshoot by one word and its space. The quote and newline entries are already
  // JSON-escaped, because callers paste the text straight into string literals of a line.
  std::string Words(std::size_t bytes) {
    static constexpr const char* kWords[] = {"the", "file", "function", "returns", "error", "test", "build",
                                             "value", "config", "path", "and", "with", "\\\"quoted\\\"", "é",
                                             "line\\n", "ok", "tool", "result", "fix", "should"};
    std::string s;
    while (s.size() < bytes) {
      // The bound has to equal the number of entries in kWords.
      s += kWords[Below(20)];
      s += ' ';
    }
    return s;
  }

 private:
  std::mt19937_64 gen_;
};

// The fixed 4 and a fill the version and variant digits, so the result has the form of a random
// (version 4) UUID.
std::string Uuid(Rand& r) { return r.Hex(8) + "-" + r.Hex(4) + "-4" + r.Hex(3) + "-a" + r.Hex(3) + "-" + r.Hex(12); }

// Formats milliseconds since the Unix epoch as UTC. 1735689601234 becomes
// 2025-01-01T00:00:01.234Z.
std::string Stamp(std::int64_t ms) {
  const std::time_t sec = ms / 1000;
  std::tm tm{};
  gmtime_r(&sec, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

// One transcript of about `target` bytes.
std::string Transcript(Rand& r, const std::string& cwd, std::size_t target) {
  const std::string session = Uuid(r);
  // Starts at 2025-01-01 UTC plus a random offset of less than 300 days, so transcripts are spread
  // over most of a year.
  std::int64_t ms = 1'735'689'600'000 + static_cast<std::int64_t>(r.Below(300LL * 24 * 3600 * 1000));
  // parent holds ready JSON, not a bare id: the literal null for the first line, then a uuid with
  // its quotes.
  std::string out, parent = "null";
  // Writes the opening part of a line and leaves the object open; the caller adds the message, the
  // uuid and the closing brace. The returned uuid must go into that same line, because the next
  // call to head names it as the parent.
  auto head = [&](std::string_view type) {
    const std::string uuid = Uuid(r);
    std::string h = fmt::format(R"({{"parentUuid":{},"isSidechain":false,"userType":"external","cwd":"{}","sessionId":"{}","version":"2.1.347","gitBranch":"main","type":"{}",)",
                                parent, cwd, session, type);
    parent = "\"" + uuid + "\"";
    return std::make_pair(h, uuid);
  };
  // One line per pass until the target is reached, so the text exceeds it by less than one line.
  while (out.size() < target) {
    // Time moves on by less than 20 seconds per line and never backwards, so the stamps within a
    // transcript are in order.
    ms += static_cast<std::int64_t>(r.Below(20000));
    // Shares out of 100: 1 broken line, 2 summaries, 27 user prompts, 40 assistant answers and 30
    // tool results.
    const std::uint64_t kind = r.Below(100);
    if (kind < 1) {
      // The string and both objects stay open, so a JSON parser must reject this line. head is not
      // called, so the chain of parents runs on from the line before to the line after.
      out += R"({"type":"user","message":{"role":"user","content":"unterminated)" "\n";  // a broken line
      continue;
    }
    if (kind < 3) {
      // A summary also stays out of the parent chain, and its leafUuid is a fresh id that matches
      // no line.
      out += fmt::format(R"({{"type":"summary","summary":"{}","leafUuid":"{}"}})" "\n", r.Words(40), Uuid(r));
      continue;
    }
    if (kind < 30) {
      auto [h, uuid] = head("user");
      // Doubled braces are fmt's escape for a single one; the last pair closes the object that
      // head opened.
      out += h + fmt::format(R"("message":{{"role":"user","content":"{}"}},"uuid":"{}","timestamp":"{}"}})" "\n",
                             r.Words(40 + r.Below(400)), uuid, Stamp(ms));
    } else if (kind < 70) {
      auto [h, uuid] = head("assistant");
      const std::string tool_id = "toolu_" + r.Hex(24);
      std::string content = fmt::format(R"([{{"type":"text","text":"{}"}})", r.Words(60 + r.Below(600)));
      // About half of the answers carry a tool call after their text, so the content array has one
      // or two blocks.
      if (r.Below(2) == 0) {
        content += fmt::format(R"(,{{"type":"tool_use","id":"{}","name":"Bash","input":{{"command":"go test ./... -run {}","description":"Run the tests"}}}})",
                               tool_id, r.Hex(6));
      }
      content += "]";
      out += h + fmt::format(
                     R"("message":{{"id":"msg_{}","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":{},"stop_reason":"tool_use","stop_sequence":null,"usage":{{"input_tokens":{},"cache_creation_input_tokens":{},"cache_read_input_tokens":{},"output_tokens":{},"service_tier":"standard"}}}},"requestId":"req_{}","uuid":"{}","timestamp":"{}"}})" "\n",
                     r.Hex(24), content, r.Below(5000), r.Below(20000), r.Below(100000), r.Below(2000), r.Hex(24), uuid,
                     Stamp(ms));
    } else {
      auto [h, uuid] = head("user");
      // One result in ten may reach about 20,000 bytes, while the others stay near 2,200 at most,
      // which gives a few long lines among many short ones.
      const std::string result = r.Words(200 + r.Below(r.Below(10) == 0 ? 20000 : 2000));
      out += h + fmt::format(
                     R"("message":{{"role":"user","content":[{{"tool_use_id":"toolu_{}","type":"tool_result","content":"{}","is_error":false}}]}},"uuid":"{}","timestamp":"{}","toolUseResult":{{"stdout":"{}","stderr":"","interrupted":false,"isImage":false}}}})" "\n",
                     r.Hex(24), result, uuid, Stamp(ms), result.substr(0, 500));
    }
  }
  return out;
}

int Generate(const std::string& dir, std::uint64_t seed, int files, int megabytes) {
  Rand r(seed);
  // Megabytes are decimal here: 200 MB over 2000 files makes a mean of 100,000 bytes. files must
  // not be 0.
  const std::size_t per_file = static_cast<std::size_t>(megabytes) * 1000 * 1000 / static_cast<std::size_t>(files);
  std::vector<std::string> folders;
  for (int i = 0; i < 40; ++i) folders.push_back("-Users-me-src-project" + std::to_string(i));
  std::size_t total = 0;
  for (int i = 0; i < files; ++i) {
    // Files land in folders at random, so the number per project varies and a small corpus may
    // leave some of the 40 unused.
    const std::string& folder = folders[r.Below(folders.size())];
    const fs::path path = fs::path(dir) / ".claude" / "projects" / folder / (Uuid(r) + ".jsonl");
    fs::create_directories(path.parent_path());
    // Sizes from a fifth to 1.8 times the mean.
    const std::size_t target = per_file / 5 + r.Below(per_file * 8 / 5);
    std::string text = Transcript(r, "/Users/me/src/" + folder, target);
    total += text.size();
    std::ofstream(path, std::ios::binary) << text;
  }
  fmt::print("{} files, {:.1f} MB in {}/.claude\n", files, static_cast<double>(total) / 1e6, dir);
  return 0;
}

// VmHWM is the high-water mark for the process's whole life. It never falls, so the value printed
// after the cold runs also includes the warm ones before them. Returns -1 when the line is absent.
std::int64_t PeakRSSKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The substring starts after the label's six characters; stoll skips the blanks and stops at
    // the unit.
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  }
  return -1;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Total bytes of the transcripts, and each evicted from the page cache when `evict`.
std::int64_t CorpusBytes(const std::string& claude_dir, bool evict) {
  std::int64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(claude_dir)) {
    // The same extension filter applies to counting and evicting, so other files under the
    // directory affect neither.
    if (!e.is_regular_file() || e.path().extension() != ".jsonl") continue;
    total += static_cast<std::int64_t>(e.file_size());
    if (evict) {
      // A length of 0 in the advice below means up to the end of the file. A file that can't be
      // opened is not evicted, though its size has already been added.
      int fd = ::open(e.path().c_str(), O_RDONLY);
      if (fd >= 0) {
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
      }
    }
  }
  return total;
}

// Takes a copy, so the caller's samples keep their order. With 9 runs it picks index 4; with an
// even number, the upper of the two middle values. The input must not be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int Load(const std::string& dir, int runs) {
  const std::string claude_dir = (fs::path(dir) / ".claude").string();
  analytics::ConversationAnalyzer analyzer(claude_dir);
  analytics::StateCalculator calc;
  // Warm goes first, and both passes share one analyzer.
  for (bool cold : {false, true}) {
    std::vector<double> rates;
    std::size_t count = 0;
    std::int64_t messages = 0;
    // Measured outside the timed part, since walking the directory tree has a cost of its own.
    const std::int64_t bytes = CorpusBytes(claude_dir, false);
    if (!cold) (void)analyzer.LoadConversations(calc);  // warms the page cache
    for (int i = 0; i < runs; ++i) {
      // Repeated before each cold run, as the previous run has just pulled the files back into the
      // cache. It comes before the clock starts, so evicting is not timed.
      if (cold) CorpusBytes(claude_dir, true);
      const auto start = std::chrono::steady_clock::now();
      auto list = analyzer.LoadConversations(calc);
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // The file and message counts are reset on each run, so the printed ones are those of the
      // last run and not sums.
      count = list->size();
      messages = 0;
      for (const auto& c : *list) messages += c.MessageCount;
      // 200,000,000 bytes in 0.5 s give 400 MB/s. As these are rates, the smallest one belongs to
      // the slowest run.
      rates.push_back(static_cast<double>(bytes) / 1e6 / secs);
    }
    fmt::print("LoadConversations {}: {} files, {} messages, {:.1f} MB: median {:.0f} MB/s (min {:.0f}, max {:.0f}) over {} runs; peak RSS {:.1f} MB; load {}\n",
               cold ? "cold" : "warm", count, messages, static_cast<double>(bytes) / 1e6, Median(rates),
               *std::min_element(rates.begin(), rates.end()), *std::max_element(rates.begin(), rates.end()), runs,
               static_cast<double>(PeakRSSKiB()) / 1024.0, LoadAverage());
  }
  return 0;
}

int Stats(const std::string& dir, int runs) {
  const std::string claude_dir = (fs::path(dir) / ".claude").string();
  // The process id in the name keeps two benches running at the same time out of each other's
  // database.
  const fs::path db_dir = fs::temp_directory_path() / fmt::format("rz-analytics-bench-{}", ::getpid());
  auto db = database::Open(db_dir);
  if (!db) {
    fmt::print(stderr, "database: {}\n", db.error().message());
    return 1;
  }
  database::Repository repo(**db, connectors::ConnectorKey(std::string(32, 'k')));
  // The handler is given pointers to the database and the repository, so both are declared before
  // it and outlive it.
  server::handlers::AnalyticsHandler handler({.claude_dir = claude_dir, .db = db->get(), .repo = &repo, .quiet = true});
  platform::http::Server server;
  platform::http::RouteGroup api = server.router().Group("/api");
  server::handlers::RegisterAnalytics(api, handler);
  auto listener = platform::http::Listener::Bind("127.0.0.1:0");
  if (!listener || !server.Start(std::move(*listener))) return 1;
  platform::httpclient::Client client;
  const std::string url = "http://" + server.addr() + "/api/stats";
  for (bool cold : {false, true}) {
    const std::int64_t bytes = CorpusBytes(claude_dir, false);
    std::vector<double> ms;
    std::string body;
    // An untimed request that brings the transcripts into the page cache before the warm runs.
    if (!cold) (void)client.Do(base::Background(), {.method = "GET", .url = url});
    for (int i = 0; i < runs; ++i) {
      if (cold) CorpusBytes(claude_dir, true);
      const auto start = std::chrono::steady_clock::now();
      auto res = client.Do(base::Background(), {.method = "GET", .url = url});
      // Covers the full round trip over loopback, so the HTTP client and server are part of the
      // figure as well as the loading.
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      if (res) body = res->body.substr(0, 120);
    }
    const double median = Median(ms);
    // Bytes over 1e3 and then over milliseconds comes out as MB/s, since 1e6 bytes per MB and 1e3
    // ms per second leave a factor of 1e3: 200,000,000 bytes in 500 ms give 400.
    fmt::print("GET /api/stats {}: median {:.0f} ms ({:.0f} MB/s of transcripts), min {:.0f}, max {:.0f} over {} runs; peak RSS {:.1f} MB; load {}\n  {}\n",
               cold ? "cold" : "warm", median, static_cast<double>(bytes) / 1e3 / median,
               *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()), runs,
               static_cast<double>(PeakRSSKiB()) / 1024.0, LoadAverage(), body);
  }
  (void)server.Shutdown(std::chrono::seconds(2));
  (void)(*db)->Close();
  // Runs after the server has been shut down and the database closed, so nothing here is still
  // working on the files.
  fs::remove_all(db_dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Index 0 is the mode and 1 the directory, so optional numbers start at 2. Unlike a missing one,
  // text that doesn't start with a number makes stol throw.
  auto arg = [&](std::size_t i, long fallback) { return args.size() > i ? std::stol(args[i]) : fallback; };
  if (args.size() >= 2 && args[0] == "gen") {
    return Generate(args[1], static_cast<std::uint64_t>(arg(2, 1)), static_cast<int>(arg(3, 2000)), static_cast<int>(arg(4, 200)));
  }
  if (args.size() >= 2 && args[0] == "load") return Load(args[1], static_cast<int>(arg(2, 9)));
  if (args.size() >= 2 && args[0] == "stats") return Stats(args[1], static_cast<int>(arg(2, 9)));
  std::fputs("usage: rezaza_analytics_bench gen DIR [seed] [files] [MB] | load DIR [runs] | stats DIR [runs]\n", stderr);
  // Also reached when a known mode is given without its directory.
  return 2;
}
