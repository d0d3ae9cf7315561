// The one thread that starts this process's children (used by base::Spawn).
//
// The kernel sends a child's parent-death signal when the *thread* that forked it ends, not
// when the process does. Children are therefore forked from this thread alone, which is
// started on first use and never ends while the process runs: a child started on behalf of a
// pool thread that has since retired keeps running, and every child still gets the signal
// when the process dies, however it dies.
#pragma once

#include <functional>

#include "base/result.h"

namespace rezaza::base {

// Runs `job` on the spawner thread and returns once it has run. Safe from any thread; calls
// from several threads run one after another, in turn. `job` must not call RunOnSpawnerThread.
// Fails only when the thread cannot be started ("cannot start the spawner thread: ...");
// `job` has not run then.
Status RunOnSpawnerThread(const std::function<void()>& job);

}  // namespace rezaza::base
