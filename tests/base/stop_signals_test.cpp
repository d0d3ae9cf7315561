#include "base/stop_signals.h"

#include <signal.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace rezaza::base {
namespace {

// In a child process: a thread that predates the block (as a library's thread started while
// it loads does), then the block; the parent then sends a stop signal. The child exits 0 when
// its reader took the signal, 3 when none arrived; the default action would end it by signal.
int RunChild(int ready_fd) {
  std::atomic<bool> done{false};
  std::thread foreign([&done] {
    while (!done.load()) ::usleep(1000);
  });
  const sigset_t stop = BlockStopSignals();
  const char byte = 'r';
  if (::write(ready_fd, &byte, 1) != 1) return 4;
  // A descriptor, as the tool server reads them: unlike sigwait, a poll on it leaves the
  // signals blocked in this thread, so the kernel hands them to a thread that has them open.
  const int fd = ::signalfd(-1, &stop, SFD_CLOEXEC);
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  const int got = fd >= 0 ? ::poll(&p, 1, 5000) : -1;
  done = true;
  foreign.join();
  return got == 1 ? 0 : 3;
}

// The child is this test program started again with the descriptor it reports on named in
// kChildEnv: it runs RunChild before main and never reaches the tests. A fresh process rather
// than a plain fork, since a fork of this multi-threaded program may not start the thread the
// case needs (ThreadSanitizer refuses it).
constexpr const char* kChildEnv = "REZAZA_STOP_SIGNALS_CHILD_FD";

[[maybe_unused]] const bool kRunsAsChild = [] {
  if (const char* fd = std::getenv(kChildEnv)) ::_exit(RunChild(std::atoi(fd)));
  return false;
}();

TEST(StopSignalsTest, ASignalLandingOnAnEarlierThreadStillReachesTheReader) {
  for (int sig : {SIGTERM, SIGINT}) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const std::string env = std::string(kChildEnv) + "=" + std::to_string(ready[1]);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      char* const argv[] = {const_cast<char*>("rezaza_base_tests"), nullptr};
      char* const envp[] = {const_cast<char*>(env.c_str()), nullptr};
      ::execve("/proc/self/exe", argv, envp);
      ::_exit(5);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(::kill(child, sig), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << sig << " ended the child: " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "signal " << sig << " never reached the reader";
  }
}

}  // namespace
}  // namespace rezaza::base
