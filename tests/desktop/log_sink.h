// A log writer for the desktop tests that keeps every byte the desktop log writes to it.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "logging/writer.h"

namespace rezaza::desktop::testing_desktop {

// Safe from any thread.
class LogSink final : public logging::Writer {
 public:
  base::Status Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_ += bytes;
    return base::OkStatus();
  }
  // All that was written so far, in order.
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;  // Guards text_.
  std::string text_;
};

}  // namespace rezaza::desktop::testing_desktop
