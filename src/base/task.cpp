#include "base/task.h"

namespace rezaza::base {

Task::~Task() { CloseAndRelease(); }

Task::Task(Task&& other) noexcept
    : cancel_(std::move(other.cancel_)), thread_(std::move(other.thread_)) {}

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    CloseAndRelease();
    cancel_ = std::move(other.cancel_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void Task::RequestStop() {
  thread_.request_stop();
  cancel_();
}

void Task::Join() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) return;
  thread_.join();
}

void Task::Close() {
  RequestStop();
  Join();
}

void Task::CloseAndRelease() {
  Close();
  // Only a task destroying itself on its own thread gets here with a joinable thread. It
  // cannot wait for itself, and std::jthread would end the process trying; the thread is
  // already on its way out, so it is let go.
  if (thread_.joinable()) thread_.detach();
}

}  // namespace rezaza::base
