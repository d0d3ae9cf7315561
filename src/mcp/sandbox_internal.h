// What the shell and file tools share: the path checks, the opening of files beneath the
// working folder, and the bounded runner of Bash and Grep. Internal to src/mcp.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace rezaza::mcp::sandbox {

// The program's protected paths, each in its link-resolved form.
struct Protection {
  std::vector<std::string> denied_dirs;
  std::vector<std::string> denied_files;
  std::vector<std::string> write_protected;  // the configuration folder
  std::vector<std::string> sandbox_writes;   // a sandboxed session's agent configuration
  // Whether the real path `path` may not be read (or, with `write`, not be written).
  bool Denied(const std::string& path, bool write) const;
  // The refusal of a denied path, naming `shown` (the path as the caller gave it).
  std::string RefusalText(const std::string& path, std::string_view shown) const;
  // Whether a protected path lies below the real folder `folder` (so a walk must look).
  bool AnyBelow(const std::string& folder) const;
};
Protection LoadProtection(const std::string& home, const std::string& work_dir, bool sandboxed);

// The real path of an open descriptor ("" when /proc cannot tell).
std::string FdPath(int fd);

// The working folder, opened to resolve paths beneath it.
base::Result<base::UniqueFd> OpenWorkDir(const std::string& work_dir);

// `resolved` (a result of validateFilePath) relative to the cleaned working folder; "." for
// the folder itself.
std::string RelativeToWorkDir(const std::string& work_dir, const std::string& resolved);

enum class Access { kRead, kWrite };

// A checked file: its descriptor (for reading, or writing with the content replaced) and
// its real path.
struct OpenedFile {
  base::UniqueFd fd;
  std::string real_path;
  bool created = false;
};

// Opens `path` (as the caller gave it) for the file tools: validated, opened beneath the
// working folder, refused when it leads out ("outside" text), is a protected path
// ("path %q is protected ..."), or is not a regular file. kWrite makes missing parent
// folders and the file (0644) and truncates an existing file only after every check.
// Errors are the tool's texts: the validate/outside/protected text as is, others wrapped by
// the caller ("Failed to read file: ...").
struct OpenError {
  std::string text;
  bool wrap = false;  // true: a plain failure for the caller's "Failed to ..." prefix
  bool folder = false;  // the failure was making the parent folders
};
base::Result<OpenedFile> OpenChecked(const std::string& work_dir, std::string_view path, Access access,
                                     const Protection& protection, OpenError* error);

// Opens a folder (the root of Glob and Grep) beneath the working folder; `error` as above.
base::Result<OpenedFile> OpenCheckedFolder(const std::string& work_dir, std::string_view path,
                                           const Protection& protection, OpenError* error);

// How a bounded run ended.
struct RunOutcome {
  std::string output;  // at most `cap` bytes
  bool truncated = false;
  bool timed_out = false;
  base::Status status = base::OkStatus();  // the exit ("exit status 1"), a start failure, or the context's end
};

// Runs `argv` in `dir` in a group of its own with stdout and stderr together, keeping the
// first `cap` bytes and draining the rest, until the leader exits (then `grace` more for
// output), `timeout` passes or `ctx` ends; the group is killed on every way out.
RunOutcome RunBounded(const base::ContextPtr& ctx, const std::vector<std::string>& argv, const std::string& dir,
                      std::chrono::milliseconds timeout, std::size_t cap, std::chrono::milliseconds grace);

}  // namespace rezaza::mcp::sandbox
