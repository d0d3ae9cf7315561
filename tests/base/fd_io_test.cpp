#include "base/fd_io.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace rezaza::base {
namespace {

TEST(WriteAllNoSigpipeTest, AReaderThatGoesAwayDuringABlockedWriteIsAnError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Status written = OkStatus();
  // More than the pipe holds: the write is blocked, part done, when the reader closes.
  std::thread writer([&] { written = WriteAllNoSigpipe(fds[1], std::string(1 << 20, 'x'), "|1"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::close(fds[0]);
  writer.join();
  ::close(fds[1]);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message(), "write |1: broken pipe");
}

}  // namespace
}  // namespace rezaza::base
