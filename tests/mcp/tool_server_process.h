// `rezaza mcp-server` as an agent CLI starts it: a child over pipes with the given HOME and
// environment, read line by line, its standard error collected on the side.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"

namespace rezaza::mcp::testing {

// Runs the server binary as a child and lets a test talk to it over stdin and stdout while a
// background thread collects stderr. Bytes read beyond the current line wait in out_, which
// ReadLine and ReadRest share without a lock, so both belong on one thread. Stderr text crosses
// threads and is guarded by mu_.
class ToolServerProcess {
 public:
  ToolServerProcess(const std::string& home, std::vector<std::string> extra_env = {}) {
    std::vector<std::string> env = {"HOME=" + home, "PATH=/usr/bin:/bin"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    auto child = base::Spawn({.path = REZAZA_BIN,
                              .args = {"mcp-server", "ignored", "words"},
                              .env = env,
                              .stdin_mode = base::Stdio::kPipe,
                              .stdout_mode = base::Stdio::kPipe,
                              .stderr_mode = base::Stdio::kPipe});
    EXPECT_TRUE(child.ok()) << child.error().message();
    if (child.ok()) child_ = std::move(*child);
    // Drain stderr on the side so the child never blocks on it.
    err_reader_ = std::thread([this, fd = child_.TakeStderr()]() mutable {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n <= 0) return;
        std::lock_guard lock(mu_);
        err_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  ~ToolServerProcess() {
    (void)child_.Kill();
    (void)child_.WaitFor(std::chrono::seconds(5));
    // The reader stops only when stderr closes or fails, so the child is killed first; joining
    // before that could wait forever.
    err_reader_.join();
  }

  void Write(std::string_view text) { (void)child_.WriteStdin(text); }
  void CloseInput() { child_.CloseStdin(); }
  // An empty result can mean a timeout, a closed pipe or an empty line. An unfinished line stays
  // in out_ for the next call.
  std::string ReadLine(std::chrono::milliseconds bound = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      if (auto nl = out_.find('\n'); nl != std::string::npos) {
        std::string line = out_.substr(0, nl);
        out_.erase(0, nl + 1);
        return line;
      }
      // Recomputed on each pass, so the bound covers the whole line and not each piece of it.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{child_.stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[65536];
      ssize_t n = ::read(child_.stdout_fd(), buf, sizeof buf);
      if (n <= 0) return "";
      out_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Everything left on stdout until it closes.
  std::string ReadRest() {
    // Starts with what ReadLine had buffered. There is no time limit, so the child must be about
    // to close stdout.
    std::string rest = std::move(out_);
    out_.clear();
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(child_.stdout_fd(), buf, sizeof buf);
      if (n <= 0) return rest;
      rest.append(buf, static_cast<std::size_t>(n));
    }
  }
  base::Process& child() { return child_; }
  // Returns a copy, which may be incomplete while the child is still running.
  std::string Stderr() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  base::Process child_;
  std::string out_;
  std::mutex mu_;
  std::string err_;
  std::thread err_reader_;
};

}  // namespace rezaza::mcp::testing
