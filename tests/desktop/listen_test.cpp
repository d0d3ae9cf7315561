// The desktop application's loopback listener.
#include "desktop/listen.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "desktop/desktop_log.h"
#include "desktop/log_sink.h"
#include "logging/writer.h"
#include "testing/temp_dir.h"

namespace rezaza::desktop {
namespace {

using testing_desktop::LogSink;

TEST(ListenLoopbackTest, RefusesPortsThatAreNotWholeNumbersInRange) {
  for (const char* bad : {"0", "65536", "99999", "word", " 80", "80 ", "-1", "+80", "8o"}) {
    rezaza::testing::ScopedEnv port("REZAZA_DESKTOP_PORT", bad);
    auto listener = ListenLoopback();
    ASSERT_FALSE(listener.ok()) << bad;
    EXPECT_EQ(listener.error().message(), "invalid REZAZA_DESKTOP_PORT \"" + std::string(bad) + "\"");
  }
}

TEST(ListenLoopbackTest, ATakenPortFallsBackToAFreeOne) {
  auto busy = platform::http::Listener::Bind("127.0.0.1:0");
  ASSERT_TRUE(busy.ok());
  const std::string taken = std::to_string(busy->port());
  auto sink = std::make_shared<LogSink>();
  DesktopLogger().SetOutput(sink);
  rezaza::testing::ScopedEnv port("REZAZA_DESKTOP_PORT", taken);
  auto listener = ListenLoopback();
  DesktopLogger().SetOutput(logging::StandardError());
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  EXPECT_NE(std::to_string(listener->port()), taken);
  EXPECT_EQ(listener->addr(), "127.0.0.1:" + std::to_string(listener->port()));
  EXPECT_NE(sink->text().find("port " + taken + " unavailable (listen tcp 127.0.0.1:" + taken +
                              ": bind: address already in use), using a random port\n"),
            std::string::npos)
      << sink->text();
}

}  // namespace
}  // namespace rezaza::desktop
