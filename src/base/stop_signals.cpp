#include "base/stop_signals.h"

#include <errno.h>
#include <pthread.h>
#include <ucontext.h>
#include <unistd.h>

namespace rezaza::base {
namespace {

// Async-signal-safe: it changes the mask the interrupted thread resumes with and calls kill.
extern "C" void deferStopSignal(int sig, siginfo_t*, void* context) {
  auto* resumed = static_cast<ucontext_t*>(context);
  sigaddset(&resumed->uc_sigmask, sig);
  const int saved = errno;
  // Pending for the process until a thread that does not block it, or the reader, takes it.
  ::kill(::getpid(), sig);
  errno = saved;
}

}  // namespace

sigset_t BlockStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  struct sigaction action {};
  action.sa_sigaction = &deferStopSignal;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  return stop;
}

}  // namespace rezaza::base
