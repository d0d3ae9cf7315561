// A reader-writer lock that lets a waiting writer in ahead of new readers (glibc's
// writer-preferring rwlock), so a stream of listings never starves the writes of prompts and
// turn ends. Usable with std::unique_lock and std::shared_lock.
//
// A thread that holds it shared must not take it shared again: with a writer waiting in
// between, the second shared lock would wait behind that writer for ever.
#pragma once

#include <pthread.h>

namespace rezaza::server::agents {

class RWMutex {
 public:
  RWMutex() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~RWMutex() { pthread_rwlock_destroy(&lock_); }
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  void lock() { pthread_rwlock_wrlock(&lock_); }
  bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

}  // namespace rezaza::server::agents
