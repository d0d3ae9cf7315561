// The output of a program on a pseudo-terminal, read on a task of its own, for tests that
// wait for text to appear. Header-only: the tests that use it link rezaza_platform_pty.
//
// Threading: WaitFor and Text are safe from any thread.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/pty/pty.h"

namespace rezaza::testing {

class PtyReader {
 public:
  explicit PtyReader(platform::pty::Pty& pty)
      : pty_(pty), thread_([this] {
          char buf[4096];
          for (;;) {
            auto n = pty_.Read(buf, sizeof buf);
            if (!n || *n == 0) return;
            std::lock_guard lock(mu_);
            text_.append(buf, *n);
          }
        }) {}
  // Ends the reading (the program keeps running until the Pty goes).
  ~PtyReader() {
    pty_.Close();
    thread_.join();
  }
  PtyReader(const PtyReader&) = delete;
  PtyReader& operator=(const PtyReader&) = delete;

  // Waits until `needle` shows after `from`; returns where it ends, or npos.
  std::size_t WaitFor(std::string_view needle, std::size_t from = 0,
                      std::chrono::milliseconds wait = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mu_);
        if (auto at = text_.find(needle, from); at != std::string::npos) return at + needle.size();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::string::npos;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  platform::pty::Pty& pty_;
  std::mutex mu_;  // Guards text_.
  std::string text_;
  std::thread thread_;  // Last.
};

}  // namespace rezaza::testing
