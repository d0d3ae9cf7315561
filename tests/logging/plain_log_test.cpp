/*
 * Checks how lines are laid out and how the global plain logger is configured. A capturing writer
 * stands in for the real output and keeps each write separate, so the tests can match exact bytes
 * and count calls. The plain logger's settings are shared by the process, so its test puts them
 * back at the end.
 */
#include "logging/plain_log.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "logging/line_writer.h"

namespace rezaza::logging {
namespace {

class CaptureWriter final : public Writer {
 public:
  // Copies the bytes, since the view may not outlive the call.
  base::Status Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(bytes);
    return base::OkStatus();
  }
  std::vector<std::string> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  // Mutable so that the const reader can lock it too.
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
};

TEST(LineWriterTest, FormatsAsGoLogDoes) {
  struct Case {
    std::string prefix;
    unsigned flags;
    std::string text;
    std::string pattern;
  };
  // The cases cover a missing newline being added, an existing one not being doubled, and
  // kMsgPrefix moving the prefix from the line start to just before the message.
  for (const Case& c : {
           Case{"", kStdFlags, "hello", R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d hello\n)"},
           Case{"[rezaza-desktop] ", kStdFlags | kMicroseconds, "x\n",
                R"(\[rezaza-desktop\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} x\n)"},
           Case{"P: ", kTime | kMsgPrefix, "m", R"(\d\d:\d\d:\d\d P: m\n)"},
       }) {
    auto out = std::make_shared<CaptureWriter>();
    LineWriter writer(out, c.prefix, c.flags);
    ASSERT_TRUE(writer.Output(c.text).ok());
    ASSERT_EQ(out->writes().size(), 1u);  // one write call per line
    EXPECT_TRUE(RE2::FullMatch(out->writes()[0], c.pattern)) << out->writes()[0];
  }
}

TEST(LineWriterTest, ShortFileIsTheCallersPosition) {
  auto out = std::make_shared<CaptureWriter>();
  LineWriter writer(out, "[p] ", kShortFile);
  (void)writer.Output("");
  // Must stay directly below the Output call, whose line number it computes.
  const int line = __LINE__ - 1;
  EXPECT_EQ(out->writes().at(0), "[p] plain_log_test.cpp:" + std::to_string(line) + ": \n");
}

TEST(PlainLogTest, PrefixFlagsAndOutput) {
  auto out = std::make_shared<CaptureWriter>();
  SetPlainOutput(out);
  PlainLog("AUDIT: user alice created");
  PlainLogf("count={}", 3);
  SetPlainPrefix("[x] ");
  SetPlainFlags(0);
  PlainLog("bare");
  // Restores prefix, flags and output; a null output means standard error again.
  SetPlainPrefix("");
  SetPlainFlags(kStdFlags);
  SetPlainOutput(nullptr);
  EXPECT_EQ(PlainLogger().OutputWriter(), StandardError());

  std::vector<std::string> w = out->writes();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_TRUE(RE2::FullMatch(w[0], R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d AUDIT: user alice created\n)")) << w[0];
  EXPECT_TRUE(RE2::FullMatch(w[1], R"(.* count=3\n)")) << w[1];
  EXPECT_EQ(w[2], "[x] bare\n");
}

}  // namespace
}  // namespace rezaza::logging
