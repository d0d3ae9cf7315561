// Errors of system calls, worded as Go's os and syscall packages word them, so that texts
// such as "open /x: no such file or directory" read the same as Go's standard library writes them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace rezaza::base {

// Kind of every error whose system cause is ENOENT (Go's fs.ErrNotExist).
inline constexpr std::string_view kNotExistKind = "NotExist";

// The errno behind an error, attached as a detail (read it with FindDetail<Errno>).
struct Errno {
  int value = 0;
};

// Go's text of an errno value: "no such file or directory", "permission denied".
std::string ErrnoText(int errnum);
// "<what>: <errno text>", with the Errno detail and, for ENOENT, kNotExistKind.
Error SyscallError(std::string_view what, int errnum);
// "<op> <path>: <errno text>" (Go's PathError), with the same detail and kind.
Error PathError(std::string_view op, std::string_view path, int errnum);
// True when the cause chain holds a missing-file error.
bool IsNotExist(const Error& err);

}  // namespace rezaza::base
