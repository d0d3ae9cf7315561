// A reader-writer lock that lets a waiting writer in ahead of readers that arrive after it
// (libstdc++'s std::shared_mutex prefers readers, so a steady stream of token checks could
// keep a sign-in waiting). Meets SharedMutex: use it with std::shared_lock and
// std::unique_lock. Not recursive.
#pragma once

#include <pthread.h>

namespace rezaza::server {

class WriterFirstMutex {
 public:
  WriterFirstMutex();
  ~WriterFirstMutex();
  WriterFirstMutex(const WriterFirstMutex&) = delete;
  WriterFirstMutex& operator=(const WriterFirstMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rw_;
};

}  // namespace rezaza::server
