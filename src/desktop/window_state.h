// The main window's remembered position and size: the geometry file, read once before the
// window is made, and the debounced save that rewrites it 500 ms after the last move or
// resize of a burst.
//
// The file "desktop-window-state.json" holds one compact JSON object with the keys "x", "y",
// "width", "height" and "maximised", in that order. A geometry is valid only from the
// window's minimum size of 900 by 600; an invalid one is neither used nor written.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/task.h"

namespace rezaza::desktop {

inline constexpr std::string_view kWindowStateFile = "desktop-window-state.json";
inline constexpr int kMinWindowWidth = 900;
inline constexpr int kMinWindowHeight = 600;
// A geometry file larger than this is not read (it cannot be ours).
inline constexpr std::size_t kMaxWindowStateBytes = 64 * 1024;
// How long after the last move or resize the geometry is written.
inline constexpr std::chrono::milliseconds kWindowStateSaveDelay{500};
// How much of a saved window must lie on one monitor for its position to be kept.
inline constexpr int kMinVisibleWidth = 100;
inline constexpr int kMinVisibleHeight = 50;

struct WindowState {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool maximised = false;

  bool operator==(const WindowState&) const = default;
};

// A monitor's area in the shell's screen coordinates.
struct ScreenArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// True from 900 by 600.
bool ValidWindowState(const WindowState& state);

// The saved geometry, or nullopt when the file cannot be read or decoded (missing, too
// large, not a JSON object, a key of the wrong kind) or the geometry is invalid. Unknown
// keys are ignored; a missing or null key reads as zero (false).
std::optional<WindowState> LoadWindowState(const std::string& path);

// Writes `state` whole (the folder made 0700 when missing, the file 0600). An invalid
// geometry writes nothing and is no error. Errors: creating the folder, writing the file.
base::Status SaveWindowState(const std::string& path, const WindowState& state);

// Whether a window at `state` shows enough of itself on one of `monitors` to be reached
// (at least 100 by 50 pixels on one of them). No monitors known: true.
bool ReachableOnScreen(const WindowState& state, const std::vector<ScreenArea>& monitors);

// A one-shot timer that can be re-armed: Arm starts it anew (a start not yet fired is
// dropped), Stop drops it. The callback runs on the timer's own task, without the timer's
// lock. Safe from any thread except the callback's.
class RearmTimer {
 public:
  virtual ~RearmTimer() = default;
  virtual void Arm(std::chrono::milliseconds delay) = 0;
  virtual void Stop() = 0;
};
using TimerFactory = std::function<std::unique_ptr<RearmTimer>(std::function<void()> fire)>;

// A timer on a task of its own that sleeps until its deadline; destroying it drops a pending
// fire and joins the task.
std::unique_ptr<RearmTimer> NewTaskTimer(std::function<void()> fire);

// The debounced save: every Changed re-arms one timer; when it fires, the last geometry
// reported is written with SaveWindowState (its error ignored). Destroying the saver drops a
// pending save, so that quitting never waits for it.
//
// Threads: Changed is safe from any thread; the write runs on the timer's task.
class WindowStateSaver {
 public:
  explicit WindowStateSaver(std::string path, const TimerFactory& timers = NewTaskTimer);
  ~WindowStateSaver();
  WindowStateSaver(const WindowStateSaver&) = delete;
  WindowStateSaver& operator=(const WindowStateSaver&) = delete;

  // The window moved, was resized or changed its maximised state.
  void Changed(const WindowState& state);

 private:
  void Save();

  const std::string path_;
  std::mutex mu_;  // Guards latest_ and orders the timer's stop and start.
  std::optional<WindowState> latest_;
  std::unique_ptr<RearmTimer> timer_;  // Last: its task ends before the rest goes.
};

}  // namespace rezaza::desktop
