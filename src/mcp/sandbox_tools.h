// The shell and file tools of the tool server: Bash, Read, Write, Edit, Glob and Grep, rooted
// in the tool server's working folder.
//
// The file tools open every path beneath a descriptor of the working folder, so the check
// is on the file actually opened: a symbolic link (final or in a folder) or ".." that leads
// out is refused with the "outside" text, and so are the program's own secrets and data
// (the denied folders and files of rezazaProtectedPaths; for Write and Edit also its
// write-protected folder). Non-regular files are refused, not read. The Glob and Grep walks
// follow no link and skip the same protected paths.
//
// Bash and Grep run in a process group of their own, with the provider credentials and the
// session's own tokens taken out of their environment; the group is killed at the time
// limit, when the call's context ends, and once the shell has exited (after a short grace
// for its output), so a background job neither holds the answer nor outlives the call.
// Output is kept up to its cap and the rest drained.
//
// In a sandboxed session these tools run outside the agent CLI's sandbox, so Bash is
// refused and Write and Edit also refuse the paths of sandboxWriteProtected.
//
// Threads: each call is self-contained and safe from any thread; the tool server makes one
// at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "mcp/arguments.h"
#include "mcp/protocol.h"

namespace rezaza::mcp {

class MCPServer;
struct ToolCall;

// Bash's time limit: the default and the most a call may ask for.
inline constexpr std::int64_t kBashDefaultTimeoutMs = 120000;
inline constexpr std::int64_t kBashMaxTimeoutMs = 600000;
// The most output Bash and Grep keep, and the most of a Read or Glob answer.
inline constexpr std::size_t kSandboxOutputCap = 100000;
// How long the output of a shell that has exited is still read.
inline constexpr std::chrono::milliseconds kShellExitGrace{300};
// The largest file Edit rewrites.
inline constexpr std::int64_t kEditMaxFileBytes = 16 << 20;
// The deepest folder level the Glob walks enter.
inline constexpr int kGlobMaxDepth = 256;
// The most argument bytes one grep run is given.
inline constexpr std::size_t kGrepMaxArgBytes = 64 * 1024;

inline constexpr std::string_view kBashTruncatedNote = "\n... (output truncated at 100000 chars)";
inline constexpr std::string_view kGrepTruncatedNote = "\n... (output truncated)";

// What a call needs beyond its arguments.
struct SandboxContext {
  base::ContextPtr ctx;    // ends with the call
  std::string home;        // the home folder ("" when unknown: no protected paths)
  bool sandboxed = false;  // the calling session runs in the agent CLI's sandbox
};

// The six tools in their catalogue order.
std::vector<Tool> sandboxToolDefinitions();

// Runs tool `name` in `work_dir`; any other name answers "Unknown sandbox tool: <name>".
CallToolResult handleSandboxToolCall(const std::string& work_dir, std::string_view name, const Arguments& args,
                                     const SandboxContext& context);

// The absolute, lexically cleaned form of `path` ("/..." as is, else joined to `work_dir`).
std::string resolveFilePath(const std::string& work_dir, std::string_view path);
// The resolved path when its text lies in the cleaned working folder (or is it; every path
// with "/" as working folder), else `path %q is outside the working directory` with the
// path as given. Links are not looked at here; the open does that.
base::Result<std::string> validateFilePath(const std::string& work_dir, std::string_view path);

// Bash's time limit for the arguments: a `timeout` number above zero (fraction dropped),
// at most kBashMaxTimeoutMs; otherwise kBashDefaultTimeoutMs.
std::int64_t bashTimeoutMs(const Arguments& args);

// The environment of Bash and Grep: this process's, without the provider credentials and
// REZAZA_APPS_TOKEN, REZAZA_VORN_PROXY_TOKEN and REZAZA_CONTROL_PLANE_TOKEN.
std::vector<std::string> sandboxCommandEnv();

// The catalogue handler of the six tools: the server's working folder, the call's context,
// $HOME, and whether the session named by REZAZA_SESSION_ID is stored as sandboxed.
CallToolResult SandboxTool(MCPServer& server, const ToolCall& call);

}  // namespace rezaza::mcp
