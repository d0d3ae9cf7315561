// Writes to pipes that never raise SIGPIPE in this process, whatever its signal settings:
// a peer that went away shows up as EPIPE instead of ending the program.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <string_view>

#include "base/result.h"

namespace rezaza::base {

// One write(2) with SIGPIPE held back for the calling thread; returns and sets errno as
// write(2) does. Safe from any thread.
ssize_t WriteNoSigpipe(int fd, const void* data, size_t len);

// Writes all of `data` (retrying short writes and EINTR). Errors read "write <name>: <errno
// text>", e.g. "write |1: broken pipe".
Status WriteAllNoSigpipe(int fd, std::string_view data, std::string_view name);

// read(2) and poll(2), retried while a signal interrupts them; results and errno as theirs.
ssize_t ReadRetrying(int fd, void* data, size_t len);
int PollRetrying(pollfd* fds, nfds_t count, int timeout_ms);

}  // namespace rezaza::base
