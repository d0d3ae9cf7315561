/*
 * Builds the whole command tree in memory and hands it to the caller, who owns it. The root
 * carries the global flags and takes ownership of each subtree as it is added; the provider links
 * pass through to the `gpu` subtree alone. The `mcp-server` command is assembled here, and its
 * action returns whatever the server loop returns.
 */
#include "cli/tree.h"

#include "mcp/request_loop.h"

namespace rezaza::cli {
namespace {

// A raw string literal, so the JSON example needs no escapes; the text must not contain a closing
// parenthesis directly followed by a double quote, which would end it early. Line breaks and
// indentation are part of the help text.
constexpr std::string_view kMCPServerLong =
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

Example .mcp.json:
  {
    "mcpServers": {
      "rezaza-agent-ecosystem": {
        "command": "/path/to/rezaza",
        "args": ["mcp-server"]
      }
    }
  })";

std::unique_ptr<Command> newMCPServerCommand() {
  auto c = std::make_unique<Command>();
  c->use = "mcp-server";
  c->short_help = "Run standalone MCP server for agent handovers";
  c->long_help = std::string(kMCPServerLong);
  // Extra words are ignored.
  c->action = [](const Invocation&) { return mcp::RunMCPServer(); };
  return c;
}

}  // namespace

std::unique_ptr<Command> NewRootCommand(const GPULinks& links) {
  auto root = std::make_unique<Command>();
  root->use = "rezaza";
  // Of the three flags only `directory` takes a text value, with the current directory as its
  // default.
  root->persistent_flags = {
      {.name = "verbose", .shorthand = 'v', .kind = FlagKind::kBool, .default_value = "", .help = "enable verbose logging"},
      {.name = "directory", .shorthand = 'd', .kind = FlagKind::kText, .default_value = ".", .help = "target directory"},
      {.name = "yes", .shorthand = 'y', .kind = FlagKind::kBool, .default_value = "",
       .help = "skip prompts and use defaults"},
  };
  root->Add(NewGPUCommand(links));
  root->Add(NewCertCommand());
  root->Add(newMCPServerCommand());
  return root;
}

}  // namespace rezaza::cli
