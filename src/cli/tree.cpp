#include "cli/tree.h"

#include "mcp/request_loop.h"

namespace rezaza::cli {
namespace {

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

constexpr std::string_view kGPULong =
    R"(Manage GPU sidecar sessions powered by RunPod.

Launch GPU pods from the sandbox for ML training, fine-tuning, inference and other GPU
work; files are synced with push and pull.)";

base::Status gpuNotAvailable(const Invocation&) { return base::Error("the GPU sidecar is not available yet"); }

std::unique_ptr<Command> leaf(std::string use, std::string short_help) {
  auto c = std::make_unique<Command>();
  c->use = std::move(use);
  c->short_help = std::move(short_help);
  c->action = gpuNotAvailable;
  return c;
}

std::unique_ptr<Command> newGPUCommand() {
  auto gpu = leaf("gpu", "Manage GPU sidecar for heavy compute workloads");
  gpu->long_help = std::string(kGPULong);
  struct Child { const char* use; const char* short_help; };
  // Registered in this order; help lists them alphabetically.
  for (const auto& [use, short_help] : {
           Child{"launch", "Launch a new GPU pod"},
           Child{"templates", "List available GPU pod templates"},
           Child{"status", "Show GPU session status, SSH details, and cost"},
           Child{"shell", "Open an interactive SSH session to the GPU pod"},
           Child{"run <command>", "Run a command on the GPU pod via SSH"},
           Child{"push [path]", "Sync files from sandbox to GPU pod"},
           Child{"pull [path]", "Sync files from GPU pod to sandbox"},
           Child{"stop", "Stop the GPU pod (preserves volume, stops billing)"},
           Child{"resume", "Resume a previously stopped GPU pod"},
           Child{"kill", "Terminate GPU pod permanently (deletes all data)"},
       }) {
    Command& child = gpu->Add(leaf(use, short_help));
    if (child.Name() == "run") child.min_args = 1;
  }
  return gpu;
}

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

std::unique_ptr<Command> NewRootCommand() {
  auto root = std::make_unique<Command>();
  root->use = "rezaza";
  root->persistent_flags = {
      {.name = "verbose", .shorthand = 'v', .kind = FlagKind::kBool, .default_value = "", .help = "enable verbose logging"},
      {.name = "directory", .shorthand = 'd', .kind = FlagKind::kText, .default_value = ".", .help = "target directory"},
      {.name = "yes", .shorthand = 'y', .kind = FlagKind::kBool, .default_value = "",
       .help = "skip prompts and use defaults"},
  };
  root->Add(newGPUCommand());
  root->Add(NewCertCommand());
  root->Add(newMCPServerCommand());
  return root;
}

}  // namespace rezaza::cli
