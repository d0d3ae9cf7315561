// The shell and file tools: definitions, dispatch, Bash, and the catalogue glue.

#include "mcp/sandbox_tools.h"

#include <cmath>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "base/json_codec.h"
#include "engine/session_manager.h"
#include "engine/session_storage.h"
#include "mcp/mcp_server.h"
#include "mcp/sandbox_internal.h"
#include "mcp/sandbox_tool_handlers.h"
#include "vorn/loopback.h"

namespace rezaza::mcp {
namespace {

// Defines the tool schemas, routes a call by tool name and runs Bash. A call enters at
// SandboxTool, which gathers the context, finds out from the stored session whether it is
// sandboxed, and hands over to handleSandboxToolCall. The file and search tools go on to their own
// handlers, while Bash runs here through sandbox::RunBounded. The sandbox state has to be settled
// before dispatch, because Bash refuses to run on it and Glob and Grep pass it on when loading the
// protected paths.
Property sandboxStr(std::string description) { return Property{"string", std::move(description), {}, {}}; }
Property sandboxNum(std::string description) { return Property{"number", std::move(description), {}, {}}; }

constexpr std::string_view kSandboxedBash =
    "Bash of rezaza-tools is not available in a sandboxed session: it would run outside the session's sandbox. Use "
    "your own Bash tool, which runs inside it.";

CallToolResult handleBashTool(const std::string& work_dir, const Arguments& args, const SandboxContext& context) {
  const std::optional<std::string> command = args.String("command");
  if (!command || command->empty()) return MCPErrorResult("Missing required parameter: command");
  if (context.sandboxed) return MCPErrorResult(kSandboxedBash);
  const std::int64_t timeout_ms = bashTimeoutMs(args);
  // The command is a single argument after -c, so bash alone splits and expands it. The outcome
  // holds standard output and standard error together, since RunBounded puts both on one pipe.
  sandbox::RunOutcome run = sandbox::RunBounded(context.ctx, {"bash", "-c", *command}, work_dir,
                                                std::chrono::milliseconds(timeout_ms), kSandboxOutputCap,
                                                kShellExitGrace);
  // Comes before the status check, as RunBounded also sets an error status on a timeout. Output
  // gathered until then is not returned.
  if (run.timed_out) return MCPErrorResult(fmt::format("Command timed out after {} ms", timeout_ms));
  std::string output = std::move(run.output);
  if (run.truncated) output += kBashTruncatedNote;
  // A non-zero exit, a failed start and a cancellation all arrive here. If the command printed
  // something, that text becomes the error result, since it usually explains more than the exit
  // status; only a silent failure gets the general message.
  if (!run.status.ok()) {
    if (output.empty()) return MCPErrorResult(fmt::format("Command failed: {}", run.status.error().message()));
    return FixedErrorResult(std::move(output));
  }
  return TextResult(std::move(output));
}

// Whether the calling session is stored as sandboxed; an error when that cannot be told.
base::Result<bool> sessionSandboxed(MCPServer& server, const ToolCall& call) {
  const char* id = std::getenv(std::string(vorn::kSessionIDEnv).c_str());
  if (id == nullptr || *id == '\0') return false;
  auto stores = server.WaitStores(call.stop);
  if (!stores.ok()) return stores.error();
  if (stores->sessions == nullptr || stores->sessions->Storage() == nullptr) return false;
  auto row = stores->sessions->Storage()->GetSession(id);
  if (!row.ok()) {
    // Only this kind of error means there is no such session; others leave the question open and
    // are passed up.
    if (base::HasKind(row.error(), server::agents::kSessionNotFoundKind)) return false;
    return row.error();
  }
  if (row->OptionsJSON.empty()) return false;
  auto options = base::json::Parse(row->OptionsJSON);
  if (!options.ok() || !options->is_object()) return base::Error("the session's stored options are unreadable");
  auto it = options->find("sandboxed");
  // A missing flag counts as false, and the type is tested before the value is read as a boolean.
  return it != options->end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// The names must stay equal to those handleSandboxToolCall compares, and the parameter names to
// those the handlers ask for. The last list in each schema holds the required parameters. The
// figures in the timeout text are plain words, so a change to the constants used in bashTimeoutMs
// has to be repeated there.
std::vector<Tool> sandboxToolDefinitions() {
  return {
      {"Bash",
       "Execute a bash command in the sandbox environment. Use this for running shell commands, installing packages, "
       "building projects, etc.",
       {"object",
        {{"command", sandboxStr("The bash command to execute")},
         {"timeout", sandboxNum("Optional timeout in milliseconds (default: 120000, max: 600000)")}},
        {"command"}}},
      {"Read",
       "Read the contents of a file. Returns the file content with line numbers.",
       {"object",
        {{"file_path", sandboxStr("The path to the file to read (absolute or relative to working directory)")},
         {"offset", sandboxNum("Line number to start reading from (0-based)")},
         {"limit", sandboxNum("Maximum number of lines to read")}},
        {"file_path"}}},
      {"Write",
       "Write content to a file. Creates the file if it doesn't exist, overwrites if it does.",
       {"object",
        {{"file_path", sandboxStr("The path to the file to write")}, {"content", sandboxStr("The content to write to the file")}},
        {"file_path", "content"}}},
      {"Edit",
       "Edit a file by replacing a specific string with a new string. The old_string must match exactly (including "
       "whitespace and indentation).",
       {"object",
        {{"file_path", sandboxStr("The path to the file to edit")},
         {"old_string", sandboxStr("The exact string to find and replace")},
         {"new_string", sandboxStr("The string to replace it with")}},
        {"file_path", "old_string", "new_string"}}},
      {"Glob",
       "Find files matching a glob pattern. Returns matching file paths.",
       {"object",
        {{"pattern", sandboxStr("Glob pattern to match (e.g., '**/*.go', 'src/*.ts')")},
         {"path", sandboxStr("Directory to search in (default: working directory)")}},
        {"pattern"}}},
      {"Grep",
       "Search file contents using regular expressions. Returns matching lines with file paths and line numbers.",
       {"object",
        {{"pattern", sandboxStr("Regular expression pattern to search for")},
         {"path", sandboxStr("File or directory to search in (default: working directory)")},
         {"glob", sandboxStr("Glob pattern to filter files (e.g., '*.go', '*.ts')")}},
        {"pattern"}}},
  };
}

std::int64_t bashTimeoutMs(const Arguments& args) {
  const std::optional<double> t = args.Number("timeout");
  // NaN needs its own test, because each comparison with it is false and it would reach the
  // conversion below.
  if (!t || std::isnan(*t) || *t <= 0) return kBashDefaultTimeoutMs;
  // Compared as a double before the conversion, since turning a value too large for the integer
  // type, or infinity, into one is undefined.
  if (*t >= static_cast<double>(kBashMaxTimeoutMs)) return kBashMaxTimeoutMs;
  // Below one millisecond the fraction leaves nothing; such a limit is taken as the default.
  const auto ms = static_cast<std::int64_t>(std::trunc(*t));
  // 1500.9 gives 1500, while 0.5 is cut to 0 and gets the default.
  return ms > 0 ? ms : kBashDefaultTimeoutMs;
}

// Names are compared exactly, so "bash" is an unknown tool and gets the error at the end.
CallToolResult handleSandboxToolCall(const std::string& work_dir, std::string_view name, const Arguments& args,
                                     const SandboxContext& context) {
  if (name == "Bash") return handleBashTool(work_dir, args, context);
  if (name == "Read") return handleReadTool(work_dir, args, context);
  if (name == "Write") return handleWriteTool(work_dir, args, context);
  if (name == "Edit") return handleEditTool(work_dir, args, context);
  if (name == "Glob") return handleGlobTool(work_dir, args, context);
  if (name == "Grep") return handleGrepTool(work_dir, args, context);
  return MCPErrorResult(fmt::format("Unknown sandbox tool: {}", name));
}

CallToolResult SandboxTool(MCPServer& server, const ToolCall& call) {
  SandboxContext context;
  context.ctx = call.ctx;
  const char* home = std::getenv("HOME");
  // A std::string must not be built from a null pointer, so an unset HOME becomes an empty string.
  context.home = home != nullptr ? home : "";
  auto sandboxed = sessionSandboxed(server, call);
  // When the state cannot be told, no tool runs at all, not even those that work in a sandboxed
  // session.
  if (!sandboxed.ok()) {
    return MCPErrorResult(fmt::format("could not tell whether this session is sandboxed: {}",
                                      sandboxed.error().message()));
  }
  context.sandboxed = *sandboxed;
  return handleSandboxToolCall(server.work_dir(), call.name, call.args, context);
}

}  // namespace rezaza::mcp
