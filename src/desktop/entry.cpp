#include "desktop/entry.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/core.h>

#include "base/files.h"
#include "base/go_format.h"
#include "base/result.h"
#include "base/task.h"
#include "buildinfo/version.h"
#include "mcp/request_loop.h"
#include "platform/http/listener.h"
#include "server/assembly/server.h"

namespace rezaza::desktop {

namespace {

constexpr int kDefaultDesktopPort = 3335;

base::Result<int> DesktopPort() {
  const char* value = std::getenv("REZAZA_DESKTOP_PORT");
  if (value == nullptr || *value == '\0') return kDefaultDesktopPort;
  std::string_view text(value);
  int port = 0;
  bool digits = text.size() <= 5;
  for (char c : text) {
    if (c < '0' || c > '9') digits = false;
    if (digits) port = port * 10 + (c - '0');
  }
  if (!digits || port < 1 || port > 65535) {
    return base::Errorf("invalid REZAZA_DESKTOP_PORT {}", base::Quote(text));
  }
  return port;
}

bool VerboseRequested(std::span<const std::string_view> args) {
  const char* env = std::getenv("REZAZA_VERBOSE");
  if (env != nullptr && std::string_view(env) == "1") return true;
  for (std::string_view a : args) {
    if (a == "-v" || a == "--verbose") return true;
  }
  return false;
}

// The desktop run without its window: the server set up in desktop mode on the loopback
// port, serving until SIGINT or SIGTERM, then shut down.
int RunDesktop(bool verbose) {
  auto port = DesktopPort();
  if (!port) {
    fmt::print(stderr, "{}\n", port.error().message());
    return 1;
  }
  auto listener = platform::http::Listener::Bind(fmt::format("127.0.0.1:{}", *port));
  if (!listener) {
    fmt::print(stderr, "port {} unavailable ({}), using a random port\n", *port, listener.error().message());
    listener = platform::http::Listener::Bind("127.0.0.1:0");
    if (!listener) {
      fmt::print(stderr, "Error: {}\n", listener.error().message());
      return 1;
    }
  }
  // The agent CLIs and the tool servers they start inherit these.
  ::setenv("REZAZA_PORT", std::to_string(listener->port()).c_str(), 1);
  ::setenv("REZAZA_NO_BROWSER", "1", 1);

  // A write past the file-size limit (ulimit -f) would end the program by SIGXFSZ; ignored,
  // the write fails with EFBIG and reaches its caller as a failed write, like a full disk.
  // Children start with every signal at its default again (base::Spawn, the terminals).
  ::signal(SIGXFSZ, SIG_IGN);

  // Signals are taken by sigwait below; block them before set-up starts any thread.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const char* home = std::getenv("HOME");
  const std::string claude_dir = base::JoinPath(home != nullptr ? home : "", ".claude");
  auto server = server::NewServerWithOptions(claude_dir, listener->port(), /*quiet=*/false, verbose);
  // The desktop shell's bridge routes are handed over here once the shell exists.
  server->EnableDesktopMode({});
  if (auto st = server->Setup(); !st) {
    fmt::print(stderr, "Error: {}\n", st.error().message());
    return 1;
  }

  const std::string address = listener->addr();
  base::Status served = base::OkStatus();
  base::Task serving([&server, &served, l = std::move(*listener)]() mutable {
    served = server->Serve(std::move(l));
    // A server that stops by itself ends the wait below as a signal would.
    if (!served) ::kill(::getpid(), SIGTERM);
  });
  fmt::print("{} {}\nServing on http://{}\n", buildinfo::kName, buildinfo::kVersion, address);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  (void)server->Shutdown();
  serving.Join();
  if (!served) {
    fmt::print(stderr, "Error: {}\n", served.error().message());
    return 1;
  }
  return 0;
}

constexpr std::string_view kMCPServerHelp =
    R"(Run a standalone Model Context Protocol server that gives agents session handover and
ecosystem tools over stdio. It reads JSON-RPC requests from standard input and writes the
responses to standard output, so that Claude Code can use Rezaza's tools.

Session tools:
  get_current_session         Discover your own agent session by directory and git branch
  list_sessions               List agent sessions with their status and metadata
  create_handover             Pack your own session into a handover token
  accept_handover             Open a handover token as a new, idle session

Ecosystem tools:
  list_skills                 List the available skills
  invoke_skill                Get an approved skill's instructions
  get_hook_status             Show recent hook executions and statistics
  create_skill_from_handover  Propose a skill drawn from a session (pending review)

Usage:
  rezaza mcp-server

Example .mcp.json:
  {
    "mcpServers": {
      "rezaza-agent-ecosystem": {
        "command": "/path/to/rezaza",
        "args": ["mcp-server"]
      }
    }
  }
)";

// A subcommand: its word, its help and what it runs (success or the error to report).
struct Subcommand {
  std::string_view name;
  std::string_view short_help;
  std::string_view long_help;
  base::Status (*run)(std::span<const std::string_view> args);
};

constexpr Subcommand kSubcommands[] = {
    {"mcp-server", "Run standalone MCP server for agent handovers", kMCPServerHelp,
     [](std::span<const std::string_view>) { return mcp::RunMCPServer(); }},
};

const Subcommand* findSubcommand(std::string_view word) {
  for (const Subcommand& c : kSubcommands)
    if (c.name == word) return &c;
  return nullptr;
}

int runSubcommand(const Subcommand& command, std::span<const std::string_view> rest) {
  for (std::string_view a : rest) {
    if (a == "--") break;
    if (a == "-h" || a == "--help") {
      fmt::print("{}\n\n{}", command.short_help, command.long_help);
      return 0;
    }
  }
  base::Status st = command.run(rest);
  if (!st.ok()) {
    fmt::print(stderr, "Error: {}\n", st.error().message());
    return 1;
  }
  return 0;
}

}  // namespace

int RunMain(std::span<const std::string_view> args) {
  const bool verbose = VerboseRequested(args);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view word = args[i];
    if (word == "-v" || word == "--verbose") continue;
    if (word == "--version") {
      fmt::print("{}\n", buildinfo::kVersion);
      return 0;
    }
    // Later words belong to the subcommand (the tool server ignores them).
    if (const Subcommand* command = findSubcommand(word)) return runSubcommand(*command, args.subspan(i + 1));
    fmt::print(stderr, "Error: unknown command \"{}\" for \"{}\"\n", word, buildinfo::kName);
    return 1;
  }
  return RunDesktop(verbose);
}

}  // namespace rezaza::desktop
