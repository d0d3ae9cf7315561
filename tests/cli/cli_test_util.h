// Shared by the tests of the built `rezaza`: one run of a program to its end, with its
// standard output and error kept apart.
#pragma once

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"

namespace rezaza::cli::cli_testing {

struct Outcome {
  int status = -1;
  std::string out, err;
};

struct RunOptions {
  std::optional<std::string> input;  // written to stdin, which is then closed; none: /dev/null
  std::string dir;                   // the working folder; empty: this process's
};

// Runs `program` with `args` and `env` (the whole environment).
inline Outcome RunProgram(const std::string& program, std::vector<std::string> args, std::vector<std::string> env,
                          const RunOptions& options = {}) {
  using namespace std::chrono_literals;
  Outcome o;
  auto child = base::Spawn({.path = program,
                            .args = std::move(args),
                            .dir = options.dir,
                            .env = std::move(env),
                            .stdin_mode = options.input ? base::Stdio::kPipe : base::Stdio::kNull,
                            .stdout_mode = base::Stdio::kPipe,
                            .stderr_mode = base::Stdio::kPipe});
  if (!child.ok()) {
    o.err = child.error().message();
    return o;
  }
  std::thread err_reader([&, fd = child->TakeStderr()]() mutable {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) o.err.append(buf, static_cast<std::size_t>(n));
  });
  if (options.input) {
    (void)child->WriteStdin(*options.input);  // a child that reads nothing may have gone
    child->CloseStdin();
  }
  char buf[4096];
  for (ssize_t n; (n = ::read(child->stdout_fd(), buf, sizeof buf)) > 0;)
    o.out.append(buf, static_cast<std::size_t>(n));
  err_reader.join();
  auto status = child->WaitFor(60s);
  if (status.ok()) o.status = status->exited() ? status->code : 128 + status->signal;
  return o;
}

}  // namespace rezaza::cli::cli_testing
