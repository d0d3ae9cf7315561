// rezaza_mcp_bench [calls] [rounds]
//
// Drives `rezaza mcp-server` from the official MCP SDK client (tests/mcp/sdk_client.mjs, on
// Debian's node and the SDK pinned in .cache/mcp-sdk) over a fresh HOME whose database holds
// 1,000 stored sessions and one approved skill. Each round spawns a new server and reports:
//   - spawn to the first initialize answer (the client's clock starts before it spawns);
//   - the server's resident memory after 500 ms idle;
//   - tools/call p50, p99, calls/s and the server's CPU time per call, of a trivial call (a
//     proxied tool name with no proxy configured) and of `invoke_skill`.
// The median round of each figure is printed with the spread over the rounds.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/time_value.h"
#include "connectors/crypto.h"
#include "database/database.h"
#include "database/repository.h"
#include "database/skill.h"
#include "engine/sqlite_session_storage.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using namespace rezaza;

constexpr int kStoredSessions = 1000;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "mcp bench: %s\n", what.c_str());
  std::exit(1);
}

// The database the tool server opens: $HOME/.claude/rezaza.
void seed(const fs::path& home) {
  auto db = database::Open(home / ".claude" / "rezaza", {.print = [](std::string_view) {}});
  if (!db.ok()) fail("open: " + db.error().message());
  server::agents::SQLiteSessionStorage storage((*db)->GetDB());
  const base::Time now = base::Time::Now();
  for (int i = 0; i < kStoredSessions; ++i) {
    server::agents::SessionMetadata s;
    s.ID = fmt::format("bench-{:04}", i);
    s.Status = "idle";
    s.CreatedAt = now;
    s.UpdatedAt = now;
    s.ModelName = "claude-sonnet-4";
    s.OptionsJSON = R"({"working_directory":"/tmp"})";
    if (auto st = storage.SaveSession(s); !st.ok()) fail("save session: " + st.error().message());
  }
  auto repo = database::NewRepository(**db, connectors::ConnectorKey::Unavailable(base::Error("bench")));
  database::Skill skill;
  skill.Name = "bench-skill";
  skill.Description = "a skill of the bench";
  skill.Scope = "personal";
  skill.Body = "Do $ARGUMENTS now.";
  skill.Status = "approved";
  skill.UserInvocable = true;
  if (auto st = repo->Skill.SaveSkill(skill); !st.ok()) fail("save skill: " + st.error().message());
}

Json runClient(const fs::path& home, int calls) {
  auto child = base::Spawn({.path = "/usr/bin/node",
                            .args = {REZAZA_MCP_SDK_CLIENT, REZAZA_BIN, "bench", std::to_string(calls)},
                            .env = std::vector<std::string>{"HOME=" + home.string(), "PATH=/usr/bin:/bin",
                                                            std::string("MCP_SDK_DIR=") + REZAZA_MCP_SDK},
                            .stdout_mode = base::Stdio::kPipe,
                            .stderr_mode = base::Stdio::kStdout});
  if (!child.ok()) fail("spawn node: " + child.error().message());
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(child->stdout_fd(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  auto status = child->WaitFor(600s);
  if (!status.ok() || !status->success()) fail("client failed:\n" + out);
  const std::size_t last = out.rfind('\n', out.size() - 2);
  Json report = Json::parse(out.substr(last == std::string::npos ? 0 : last + 1), nullptr, false);
  if (report.is_discarded() || !report.is_object()) fail("no report:\n" + out);
  if (!report["errors"].empty()) fail("client errors: " + report["errors"].dump());
  return report;
}

struct Spread {
  double median, min, max;
};

Spread spread(const std::vector<Json>& rounds, const std::function<double(const Json&)>& pick) {
  std::vector<double> v;
  for (const Json& r : rounds) v.push_back(pick(r));
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

void print(const char* what, const char* unit, const Spread& s) {
  std::printf("%-36s %10.3f %-8s (rounds %.3f .. %.3f)\n", what, s.median, unit, s.min, s.max);
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (calls <= 0 || rounds <= 0) fail("usage: rezaza_mcp_bench [calls] [rounds]");
  if (!fs::exists(REZAZA_MCP_SDK)) fail("the pinned MCP SDK is missing: run scripts/setup-deps");

  char tmpl[] = "/tmp/rezaza-mcp-bench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) fail("mkdtemp");
  const fs::path home = tmpl;
  seed(home);

  std::vector<Json> reports;
  for (int i = 0; i < rounds; ++i) reports.push_back(runClient(home, calls));
  fs::remove_all(home);

  std::printf("rezaza mcp-server, %d stored sessions, %d calls per tool, %d rounds (median round)\n", kStoredSessions,
              calls, rounds);
  print("spawn to first initialize answer", "ms", spread(reports, [](const Json& r) { return r["firstAnswerMs"].get<double>(); }));
  print("idle resident memory", "MB", spread(reports, [](const Json& r) { return r["idleRssKb"].get<double>() / 1024; }));
  for (const char* tool : {"trivial", "invokeSkill"}) {
    const std::string name = tool == std::string("trivial") ? "trivial call (proxied name, no proxy)" : "invoke_skill";
    std::printf("%s\n", name.c_str());
    auto field = [tool](const char* key) {
      return [tool, key](const Json& r) { return r[tool][key].get<double>(); };
    };
    print("  p50", "ms", spread(reports, field("p50")));
    print("  p99", "ms", spread(reports, field("p99")));
    print("  calls per second", "calls/s", spread(reports, field("callsPerSecond")));
    print("  server CPU per call", "us", spread(reports, field("serverCpuUsPerCall")));
  }
  return 0;
}
