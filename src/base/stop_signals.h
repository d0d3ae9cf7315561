// SIGINT and SIGTERM taken by one reader (sigwait or a signalfd) in a process where some
// threads were not started by us.
//
//   const sigset_t stop = base::BlockStopSignals();   // before any thread of ours starts
//   sigwait(&stop, &sig);                             // or ::signalfd(-1, &stop, ...)
//
// Blocking the signals in the calling thread covers every thread it starts later, but not
// threads that libraries start while they load, before main (the web view's JavaScript
// engine starts one): a stop signal the kernel hands to such a thread would end the process
// by its default action before the reader sees it. So BlockStopSignals also installs a handler
// for both signals. It runs only in a thread that has them unblocked, blocks the signal there
// for good and raises it again for the process, where it waits for the reader. A later
// handler of the caller's own (the window shell's, a terminal program's) replaces it.
#pragma once

#include <signal.h>

namespace rezaza::base {

// Blocks SIGINT and SIGTERM in the calling thread and routes them away from foreign threads
// (above). Answers the set, for sigwait or signalfd.
sigset_t BlockStopSignals();

}  // namespace rezaza::base
