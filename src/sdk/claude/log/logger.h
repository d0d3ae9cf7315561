// The driver's small logger: one line per call on the process's standard error, prefixed
// "[SDK DEBUG] ", "[SDK INFO] ", "[SDK WARNING] " or "[SDK ERROR] ". Debug and info lines
// are written only when verbose. Lines never show secret values: callers mask them.
//
// Threading: safe from any thread; each line is written whole, so lines of different
// threads never mix.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace rezaza::sdk::claude::log {

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  explicit Logger(bool verbose) : verbose_(verbose) {}
  // Lines (with prefix, without line feed) go to `sink` instead of standard error.
  static std::shared_ptr<Logger> ForTesting(bool verbose, Sink sink);

  bool verbose() const { return verbose_; }

  template <class... Args>
  void Debug(fmt::format_string<Args...> format, Args&&... args) const {
    if (verbose_) Write("[SDK DEBUG] ", fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Info(fmt::format_string<Args...> format, Args&&... args) const {
    if (verbose_) Write("[SDK INFO] ", fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Warning(fmt::format_string<Args...> format, Args&&... args) const {
    Write("[SDK WARNING] ", fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Error(fmt::format_string<Args...> format, Args&&... args) const {
    Write("[SDK ERROR] ", fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  void Write(std::string_view prefix, std::string_view text) const;

  bool verbose_;
  Sink sink_;
};

// A logger whose verbosity is the options' Verbose.
std::shared_ptr<Logger> NewLogger(bool verbose);

}  // namespace rezaza::sdk::claude::log
