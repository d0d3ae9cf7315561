#include "base/spawner.h"

#include <signal.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/try.h"

namespace rezaza::base {
namespace {

class Spawner {
 public:
  Spawner() = default;
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  Status Run(const std::function<void()>& job) {
    Pending pending{&job};
    std::unique_lock lock(mu_);
    if (!started_) RZ_TRY(startLocked());
    // One entry per waiting caller: the queue never holds more than the threads calling.
    queue_.push_back(&pending);
    work_.notify_one();
    done_.wait(lock, [&] { return pending.done; });
    return OkStatus();
  }

 private:
  struct Pending {
    const std::function<void()>* job;
    bool done = false;
  };

  Status startLocked() {
    try {
      // Detached on purpose: the thread must outlive every other thread of the process, so
      // nothing joins it; it ends only with the process.
      std::thread([this] { loop(); }).detach();
    } catch (const std::system_error& e) {
      return Error(std::string("cannot start the spawner thread: ") + e.what());
    }
    started_ = true;
    return OkStatus();
  }

  void loop() {
    // With every signal blocked here a child starts with all of them blocked, so no
    // handler of this process can run in it before it has reset them; and no signal meant
    // for the process is taken by this thread.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mu_);
    while (true) {
      work_.wait(lock, [&] { return !queue_.empty(); });
      Pending* next = queue_.front();
      queue_.pop_front();
      lock.unlock();
      (*next->job)();
      lock.lock();
      next->done = true;
      done_.notify_all();
    }
  }

  std::mutex mu_;  // Guards everything below.
  bool started_ = false;
  std::deque<Pending*> queue_;
  std::condition_variable work_;
  std::condition_variable done_;
};

// Never destroyed: a destructor run at exit could not stop a thread that must live on.
Spawner& TheSpawner() {
  static Spawner* spawner = new Spawner();
  return *spawner;
}

}  // namespace

Status RunOnSpawnerThread(const std::function<void()>& job) { return TheSpawner().Run(job); }

}  // namespace rezaza::base
