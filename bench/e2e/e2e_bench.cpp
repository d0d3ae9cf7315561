// Messages through the running program, end to end: a paced stand-in CLI writes assistant
// messages stamped with their wall-clock time, the program reads, stores and streams them, and
// agent-socket clients receive them. Prints the messages a second that reach one client and
// each of ten clients of one session, and the latency the program adds at 1,000 messages a
// second (p50/p99, stand-in write to client read). Beside every run: the program's own CPU
// time per message (all its threads, from /proc; the stand-in CLI and the clients are other
// processes and threads, so the figure does not depend on the machine's load), the wake-ups
// of its threads per message (voluntary context switches), the share of the machine's busy
// CPU time the hypervisor took (steal) and the load average. A paced run also lists where
// its messages waited longest. The clients read of each frame only what
// they check (its type, session and role, the result's end, and the stand-in's stamp and
// number of each message, which must come in order, none missing), not a whole JSON tree.
// The anchor: a plain WebSocket server in this
// process writing the program's own frame of one such message to one client of the same
// kind, in the same run.
//
// Usage: rezaza_e2e_bench [messages for the throughput runs, default 20000]
//        [messages for the CPU run, default 100000] [only the runs whose name holds this text]
//        [runs of each throughput row, default 5]
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/uuid.h"
#include "e2e/e2e_support.h"
#include "platform/http/server.h"
#include "platform/websocket/websocket.h"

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

// The machine's CPU time so far (all CPUs, in clock ticks): the time its CPUs were busy,
// and the part of it in which a CPU had work but the hypervisor gave its turn to another
// guest ("steal"). The load average does not show that part: a thread whose CPU was taken
// counts as running, and its own CPU time does not grow meanwhile, so a run slows at the
// same CPU per message.
struct MachineTicks {
  unsigned long long busy = 0, stolen = 0;
};

struct ClientFigures {
  long messages = 0;
  Clock::time_point first{};  // when its first message came
  Clock::time_point last{};
  std::vector<double> latency_ms;
  std::vector<long long> sent_ns;  // the stand-in's write time of each message, in order
  bool complete = false;
  bool saw_result = false;  // false: the connection ended (or the wait ran out) first
  long out_of_order = 0;    // messages whose number was not the next one
};

struct Run {
  double per_client_rate = 0;  // messages a second reaching each client (the slowest one)
  double p50_ms = 0, p99_ms = 0;
  double first_ms = 0;  // from the prompt to the first message, of the client that got it last
  double cpu_us_per_message = 0;  // the program's CPU time (user + system) per CLI message
  double wakes_per_message = 0;   // the program's threads' voluntary context switches per message
  MachineTicks ticks_before, ticks_after;  // the machine's CPU time around the run
  bool complete = true;
  std::string shortfall;  // for an incomplete run: what each short client got
  std::string stalls;     // a paced run: where the first client's messages waited longest
};

// User plus system CPU time of every thread of `pid` so far, in microseconds.
double ProcessCpuMicros(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command (which may hold blanks) start after the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Voluntary context switches of every thread of `pid` so far: each is a thread that went
// to sleep waiting for something and was woken again, so their count over a run is the
// wake-ups it cost (threads that ended meanwhile are not counted).
long long VoluntarySwitches(pid_t pid) {
  long long total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::atoll(line.c_str() + 24);
    }
  }
  return total;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + " " + five;
}

MachineTicks ReadMachineTicks() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  in >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
  return {user + nice + system + irq + softirq + steal, steal};
}

// Of the machine's busy time between two readings, the share taken by the hypervisor (%).
double StolenShare(const MachineTicks& before, const MachineTicks& after) {
  const auto busy = after.busy - before.busy;
  return busy == 0 ? 0.0 : 100.0 * static_cast<double>(after.stolen - before.stolen) / static_cast<double>(busy);
}

// The lines of the program's log under `home` that hold `text`.
std::vector<std::string> LogLines(const fs::path& home, std::string_view text) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() != "rezaza.log") continue;
    std::ifstream in(it->path());
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos) lines.push_back(line);
    }
  }
  return lines;
}

// What a client checks of a frame, read without decoding it whole: the raw text (quotes
// included) of its top-level "type", "session_id" and "role", whether its content is a
// result, and for a stand-in message the write stamp ("t=") and number ("i=") of its text.
struct FrameCheck {
  std::string_view type, session_id, role;
  bool result = false;
  long long sent_ns = -1;
  long index = -1;
};

// The end (one past the closing quote) of the JSON string starting at `at`, or npos. Its
// quotes are found with memchr: a quote closes the string unless an odd run of backslashes
// stands before it.
std::size_t StringEnd(std::string_view text, std::size_t at) {
  for (std::size_t from = at + 1; from < text.size();) {
    const void* hit = std::memchr(text.data() + from, '"', text.size() - from);
    if (hit == nullptr) break;
    const std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    std::size_t slashes = 0;
    while (quote - slashes > at + 1 && text[quote - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return quote + 1;
    from = quote + 1;
  }
  return std::string_view::npos;
}

// The end of the JSON value starting at `at` (strings and nested values skipped whole).
std::size_t ValueEnd(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::string_view::npos;
  if (text[at] == '"') return StringEnd(text, at);
  if (text[at] != '{' && text[at] != '[') {
    const std::size_t end = text.find_first_of(",}] \t\r\n", at);
    return end == std::string_view::npos ? text.size() : end;
  }
  int depth = 0;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '"') {
      i = StringEnd(text, i);
      if (i == std::string_view::npos) return i;
      --i;
    } else if (ch == '{' || ch == '[') {
      ++depth;
    } else if ((ch == '}' || ch == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The raw text of the members `keys` of the JSON object `text` (its own members only), in
// one pass over it: empty for a member it lacks, all empty when the text is no object.
template <std::size_t N>
std::array<std::string_view, N> Members(std::string_view text, const std::array<std::string_view, N>& keys) {
  std::array<std::string_view, N> found{};
  const auto skip = [&](std::size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
    return i;
  };
  std::size_t i = skip(0);
  if (i >= text.size() || text[i] != '{') return found;
  std::size_t left = N;
  for (i = skip(i + 1); left > 0 && i < text.size() && text[i] == '"'; i = skip(i + 1)) {
    const std::size_t key_end = StringEnd(text, i);
    if (key_end == std::string_view::npos) break;
    const std::string_view name = text.substr(i + 1, key_end - i - 2);
    i = skip(key_end);
    if (i >= text.size() || text[i] != ':') break;
    i = skip(i + 1);
    const std::size_t end = ValueEnd(text, i);
    if (end == std::string_view::npos) break;
    for (std::size_t k = 0; k < N; ++k) {
      if (found[k].empty() && name == keys[k]) {
        found[k] = text.substr(i, end - i);
        --left;
      }
    }
    i = skip(end);
    if (i >= text.size() || text[i] != ',') break;
  }
  return found;
}

FrameCheck CheckFrame(std::string_view text) {
  FrameCheck f;
  // One pass over the frame and one over its content, as a client that reads many frames a
  // second would do: the clients share the machine with the program.
  const auto [type, session_id, role, content] =
      Members<4>(text, {"type", "session_id", "role", "content"});
  f.type = type;
  f.session_id = session_id;
  f.role = role;
  f.result = Members<1>(content, {"type"})[0] == "\"result\"";
  const char* end = content.data() + content.size();
  if (const auto at = content.find("t="); at != std::string_view::npos) {
    (void)std::from_chars(content.data() + at + 2, end, f.sent_ns);
    if (const auto n = content.find(" i=", at); n != std::string_view::npos) {
      (void)std::from_chars(content.data() + n + 3, end, f.index);
    }
  }
  return f;
}

// One agent_message frame as the program wrote it, for the anchor run.
std::string sample_frame;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double Median(std::vector<double> v) { return Percentile(std::move(v), 0.5); }

// The stretches of messages that waited over kStallMs, the longest first (at most eight):
// when each began (seconds after the first message was written), the longest wait in it and
// how many messages it held. Their spacing tells a periodic cause from a random one.
std::string Stalls(const ClientFigures& fig) {
  constexpr double kStallMs = 5;
  struct Stall {
    double at_s = 0, worst_ms = 0;
    int messages = 0;
  };
  std::vector<Stall> stalls;
  bool open = false;
  for (std::size_t i = 0; i < fig.latency_ms.size(); ++i) {
    if (fig.latency_ms[i] <= kStallMs) {
      open = false;
      continue;
    }
    if (!open) stalls.push_back({static_cast<double>(fig.sent_ns[i] - fig.sent_ns[0]) / 1e9, 0, 0});
    open = true;
    stalls.back().worst_ms = std::max(stalls.back().worst_ms, fig.latency_ms[i]);
    ++stalls.back().messages;
  }
  std::sort(stalls.begin(), stalls.end(), [](const Stall& a, const Stall& b) { return a.worst_ms > b.worst_ms; });
  std::string out = fmt::format("  {} stretches over {} ms (client 0)", stalls.size(), kStallMs);
  for (std::size_t i = 0; i < stalls.size() && i < 8; ++i) {
    out += fmt::format("{} at {:.2f} s: {:.1f} ms, {} msgs", i == 0 ? ":" : ";", stalls[i].at_s, stalls[i].worst_ms,
                       stalls[i].messages);
  }
  return out + "\n";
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
      const std::string session = "\"" + id + "\"";
      while (auto text = c.ReadText(deadline)) {
        const FrameCheck f = CheckFrame(*text);
        if (f.type != "\"agent_message\"" || f.session_id != session) continue;
        if (f.result) {
          fig.saw_result = true;
          fig.complete = fig.messages == count && fig.out_of_order == 0;
          break;
        }
        if (f.role != "\"assistant\"") continue;
        if (i == 0 && fig.messages == 0 && sample_frame.empty()) sample_frame = *text;
        const long long now = WallNanos();
        if (f.sent_ns < 0) continue;
        // The stand-in numbers its messages: each must be the next one.
        if (f.index != fig.messages) ++fig.out_of_order;
        fig.latency_ms.push_back(static_cast<double>(now - f.sent_ns) / 1e6);
        fig.sent_ns.push_back(f.sent_ns);
        fig.last = Clock::now();
        if (fig.messages == 0) fig.first = fig.last;
        ++fig.messages;
      }
    });
  }
  while (ready < clients) std::this_thread::yield();
  const double cpu_before = ProcessCpuMicros(server.pid());
  const long long switches_before = VoluntarySwitches(server.pid());
  const MachineTicks ticks_before = ReadMachineTicks();
  const auto start = Clock::now();
  conns[0]->Send({{"type", "send_prompt"},
                  {"session_id", id},
                  {"prompt", fmt::format("count={} rate={} bytes=200", count, rate)}});
  for (auto& t : readers) t.join();

  Run run;
  run.ticks_before = ticks_before;
  run.ticks_after = ReadMachineTicks();
  run.cpu_us_per_message = (ProcessCpuMicros(server.pid()) - cpu_before) / static_cast<double>(count);
  run.wakes_per_message =
      static_cast<double>(VoluntarySwitches(server.pid()) - switches_before) / static_cast<double>(count);
  std::vector<double> all;
  double slowest = 1e18;
  for (std::size_t i = 0; i < figures.size(); ++i) {
    const ClientFigures& fig = figures[i];
    run.complete = run.complete && fig.complete;
    if (!fig.complete) {
      run.shortfall += fmt::format("  client {}: {} of {} messages ({} out of order), {}\n", i, fig.messages, count,
                                   fig.out_of_order, fig.saw_result ? "then the result" : "then the connection ended");
    }
    const double seconds = std::chrono::duration<double>(fig.last - start).count();
    if (fig.messages > 0) {
      run.first_ms = std::max(run.first_ms, std::chrono::duration<double, std::milli>(fig.first - start).count());
    }
    slowest = std::min(slowest, seconds > 0 ? static_cast<double>(fig.messages) / seconds : 0.0);
    all.insert(all.end(), fig.latency_ms.begin(), fig.latency_ms.end());
  }
  run.per_client_rate = slowest;
  run.p50_ms = Percentile(all, 0.50);
  run.p99_ms = Percentile(all, 0.99);
  run.stalls = Stalls(figures[0]);
  fs::remove_all(work);
  return run;
}

// The anchor: an in-process WebSocket server writes `count` copies of `frame` to one client
// of the kind the runs use (which checks each frame the same way); messages a second read.
double RawWebSocketRate(const std::string& frame, long count) {
  namespace http = rezaza::platform::http;
  namespace websocket = rezaza::platform::websocket;
  http::Server ws_server;
  ws_server.router().Get("/ws", websocket::Upgrade([&](http::Ctx&, const std::shared_ptr<websocket::Conn>& ws) {
    for (long i = 0; i < count; ++i) {
      if (!ws->WriteText(frame)) return;
    }
    (void)ws->Read();
  }));
  auto listener = http::Listener::Bind("127.0.0.1:0");
  if (!listener) return 0;
  const std::string url = "ws://" + listener->addr() + "/ws";
  if (!ws_server.Start(std::move(*listener))) return 0;
  std::string error;
  auto client = SocketClient::Connect(url, "", error);
  if (!client) {
    fmt::print(stderr, "anchor connect: {}\n", error);
    return 0;
  }
  const auto start = Clock::now();
  long got = 0;
  const auto deadline = start + 120s;
  while (got < count) {
    auto text = client->ReadText(deadline);
    if (!text) break;
    const FrameCheck f = CheckFrame(*text);
    if (f.type.empty() || f.sent_ns < 0) break;
    ++got;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  client->Close();
  (void)ws_server.Shutdown(std::chrono::seconds(1));
  return got == count ? static_cast<double>(got) / seconds : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const long volume = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 20000;
  const long cpu_volume = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 100000;
  const std::string only = argc > 3 ? argv[3] : "";
  const int repeats = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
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
      {"CPU, 1 client", 1, cpu_volume, 0},
  };
  fmt::print("{:<36} {:>8} {:>14} {:>9} {:>9} {:>9} {:>11} {:>10} {:>8} {:>11}\n", "run", "messages",
             "msg/s/client", "p50 ms", "p99 ms", "first ms", "CPU us/msg", "wakes/msg", "steal %", "load 1/5m");
  const auto run_row = [&](const Row& row) {
    Run r = Measure(*server, row.clients, row.count, row.rate);
    fmt::print("{:<36} {:>8} {:>14.0f} {:>9.2f} {:>9.2f} {:>9.2f} {:>11.1f} {:>10.2f} {:>8.0f} {:>11}{}\n", row.what,
               row.count, r.per_client_rate, r.p50_ms, r.p99_ms, r.first_ms, r.cpu_us_per_message,
               r.wakes_per_message, StolenShare(r.ticks_before, r.ticks_after), LoadAverage(),
               r.complete ? "" : "  (incomplete)");
    if (row.rate > 0) fmt::print("{}", r.stalls);
    if (!r.complete) {
      // Why: a connection the program dropped (its outbox overflowed or a write failed), a
      // message that missed the streaming task and went out by the fallback broadcast, or
      // neither. The program's log is read as it stands (all runs so far).
      const auto dropped = LogLines(home, "Closing agent connection after failed delivery");
      fmt::print("{}  program log so far: {} fallback broadcasts; {} connections closed after failed delivery{}\n",
                 r.shortfall, LogLines(home, "falling back to direct broadcast").size(), dropped.size(),
                 dropped.empty() ? "" : ", the last:");
      for (std::size_t i = dropped.size() > 3 ? dropped.size() - 3 : 0; i < dropped.size(); ++i) {
        fmt::print("    {}\n", dropped[i]);
      }
    }
    std::fflush(stdout);
    return r;
  };
  const auto wanted = [&](const Row& row) { return std::string_view(row.what).find(only) != std::string_view::npos; };
  // The two floods take a tenth of a second each here, so one run of each is at the mercy
  // of a single stall of the machine: they run `repeats` times, one after the other, and
  // the ratios are of their medians.
  std::vector<double> one_rates, ten_rates;
  MachineTicks one_ticks, ten_ticks;  // summed over the floods of each kind
  const auto add = [](MachineTicks& sum, const Run& r) {
    sum.busy += r.ticks_after.busy - r.ticks_before.busy;
    sum.stolen += r.ticks_after.stolen - r.ticks_before.stolen;
  };
  for (int i = 0; i < repeats; ++i) {
    if (wanted(rows[0])) {
      const Run r = run_row(rows[0]);
      one_rates.push_back(r.per_client_rate);
      add(one_ticks, r);
    }
    if (wanted(rows[1])) {
      const Run r = run_row(rows[1]);
      ten_rates.push_back(r.per_client_rate);
      add(ten_ticks, r);
    }
  }
  for (std::size_t i = 2; i < std::size(rows); ++i) {
    if (wanted(rows[i])) run_row(rows[i]);
  }
  const double one_client = Median(one_rates), ten_clients = Median(ten_rates);
  const double raw = RawWebSocketRate(sample_frame, volume);
  fmt::print("anchor: the program's frame ({} bytes) from a plain WebSocket server to one client: {:.0f} msg/s\n",
             sample_frame.size(), raw);
  const std::string of = repeats > 1 ? fmt::format(" (medians of {} runs)", repeats) : "";
  if (raw > 0) fmt::print("one client's rate / anchor: {:.2f}{}\n", one_client / raw, of);
  if (one_client > 0 && ten_clients > 0) {
    fmt::print("ten clients' total / one client's: {:.1f}{}\n", 10 * ten_clients / one_client, of);
    fmt::print("the machine's busy time taken by the hypervisor over the floods: {:.0f}% one client, {:.0f}% ten\n",
               StolenShare({}, one_ticks), StolenShare({}, ten_ticks));
  }
  fmt::print("resident memory of the program at the end: {} KiB\n", server->RssKiB());
  server->Stop();
  fs::remove_all(home);
  return 0;
}
