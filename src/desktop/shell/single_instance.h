// One running copy per user: a Unix socket named by the application id in $XDG_RUNTIME_DIR
// (else in a folder of mode 0700 of this user's own under /tmp). A second copy connects,
// hands over its arguments and exits; only peers of this process's own uid are heard.
//
// What enters from outside: at most kMaxHandoverBytes of arguments per connection (a JSON
// array of strings and a line feed), read within kHandoverReadLimit.
//
// Threads: the accept task calls `on_args` on its own thread, without any lock held.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/task.h"
#include "base/unique_fd.h"

namespace rezaza::desktop::shell {

inline constexpr std::size_t kMaxHandoverBytes = 64 << 10;
inline constexpr std::chrono::seconds kHandoverReadLimit{2};
inline constexpr std::chrono::seconds kHandoverAnswerLimit{5};

class SingleInstance {
 public:
  using ArgsFunc = std::function<void(std::vector<std::string> args)>;

  // Takes the lock for `id`, or hands `args` to the copy that holds it and returns null.
  // Errors: the socket's (a path too long, a folder that is not this user's own).
  static base::Result<std::unique_ptr<SingleInstance>> Acquire(std::string_view id,
                                                               const std::vector<std::string>& args, ArgsFunc on_args);
  // The socket's path for `id`.
  static base::Result<std::string> SocketPath(std::string_view id);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

 private:
  SingleInstance(std::string path, base::UniqueFd listen_fd, base::UniqueFd wake_fd, ArgsFunc on_args);
  void Serve(std::stop_token stop);
  void HandleConnection(int fd);

  const std::string path_;
  base::UniqueFd listen_fd_;
  base::UniqueFd wake_fd_;
  const ArgsFunc on_args_;
  base::Task accept_;  // Last.
};

}  // namespace rezaza::desktop::shell
