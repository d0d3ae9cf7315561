// The request loop of the tool server: JSON-RPC requests, one per line, read from one
// descriptor and answered, one compact JSON line each, on another, strictly in order and one
// at a time. A reader task reads ahead while a call runs, so that the end of input (the
// agent CLI went away) is seen at once and ends the running call instead of leaving it, and
// whatever it started, running.
//
// Threads: ServeLines runs on the caller's thread with one reader task of its own, joined
// before it returns.
#pragma once

#include <cstddef>

#include "base/context.h"
#include "base/result.h"

namespace rezaza::mcp {

class MCPServer;

// The longest line; a longer one ends the loop with an error.
inline constexpr std::size_t kMaxLineBytes = 64 << 20;
// What the reader holds ahead of the request being handled; past it, it stops reading but
// still watches for the end of input.
inline constexpr std::size_t kMaxQueuedBytes = 64 << 20;
inline constexpr std::size_t kMaxQueuedLines = 256;

// Serves `in_fd` until it ends (OK), until reading fails or a line exceeds kMaxLineBytes
// ("error reading from stdin: <cause>"), or until `stop` ends (OK). Each request's call
// gets a context that ends with `stop` and at the end of input; lines already read when
// the input ended are still answered, under that ended context. A line that is not a
// request is answered with -32700 and id null; a request without an `id` member (a
// notification) is handled and not answered; an answer that cannot be encoded is replaced
// by -32603. A failed write ends the loop (OK): nobody reads the answers any more.
base::Status ServeLines(MCPServer& server, int in_fd, int out_fd, const base::ContextPtr& stop);

// The `mcp-server` command: opens the database of $HOME/.claude/rezaza beside the protocol
// (initialize, tools/list and ping never wait for it), serves standard input until it ends
// or SIGINT or SIGTERM arrives, and closes the database on every way out. Standard output
// carries protocol lines only: whatever else the process would print there goes to
// standard error. Errors: "failed to get home directory: %w", "failed to initialize
// database: %w", "error reading from stdin: %w".
base::Status RunMCPServer();

}  // namespace rezaza::mcp
