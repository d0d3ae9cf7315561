#include "server/writer_first_mutex.h"

#include <cstdio>
#include <cstdlib>

namespace rezaza::server {

namespace {

// A failing lock call means a broken invariant (a lock released twice, a destroyed lock):
// stop rather than run unguarded.
void check(int rc, const char* what) {
  if (rc != 0) {
    std::fprintf(stderr, "WriterFirstMutex: %s failed (%d)\n", what, rc);
    std::abort();
  }
}

}  // namespace

WriterFirstMutex::WriterFirstMutex() {
  pthread_rwlockattr_t attr;
  check(pthread_rwlockattr_init(&attr), "attr init");
  // The only glibc kind under which waiting writers hold back new readers.
  check(pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP), "setkind");
  check(pthread_rwlock_init(&rw_, &attr), "init");
  pthread_rwlockattr_destroy(&attr);
}

WriterFirstMutex::~WriterFirstMutex() { pthread_rwlock_destroy(&rw_); }

void WriterFirstMutex::lock() { check(pthread_rwlock_wrlock(&rw_), "wrlock"); }
bool WriterFirstMutex::try_lock() { return pthread_rwlock_trywrlock(&rw_) == 0; }
void WriterFirstMutex::unlock() { check(pthread_rwlock_unlock(&rw_), "unlock"); }
void WriterFirstMutex::lock_shared() { check(pthread_rwlock_rdlock(&rw_), "rdlock"); }
bool WriterFirstMutex::try_lock_shared() { return pthread_rwlock_tryrdlock(&rw_) == 0; }
void WriterFirstMutex::unlock_shared() { check(pthread_rwlock_unlock(&rw_), "unlock"); }

}  // namespace rezaza::server
