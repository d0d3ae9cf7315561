/*
 * Loads, checks and saves the window's geometry, and supplies the timer that delays the saves. A
 * reported change is stored and re-arms the timer; when the timer's task fires, it copies the
 * stored geometry and writes it to disk. Two locks are involved, the saver's and the timer's, and
 * they are taken in that order, which is why the timer must let go of its own before it calls
 * back.
 */
#include "desktop/window_state.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/catching.h"
#include "base/files.h"
#include "base/try.h"

namespace rezaza::desktop {

namespace {

// A key as Go's decoder reads it into an int: absent or null leaves zero, anything but a
// whole number in range fails.
bool ReadInt(const nlohmann::json& doc, const char* key, int& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    // The parser stores non-negative whole numbers as unsigned, so 3000000000 is refused here
    // instead of wrapping to a negative int, while -5 takes the signed path below. 900.0 is a
    // float and was refused above.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return false;
    out = static_cast<int>(v);
    return true;
  }
  const auto v = it->get<std::int64_t>();
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
  out = static_cast<int>(v);
  return true;
}

bool ReadBool(const nlohmann::json& doc, const char* key, bool& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// One task sleeps on changed_ for as long as the timer lives; an empty deadline_ means that
// nothing is armed.
class TaskTimer final : public RearmTimer {
 public:
  explicit TaskTimer(std::function<void()> fire) : fire_(std::move(fire)) {
    task_ = base::Task([this](std::stop_token stop) { Loop(stop); });
  }
  ~TaskTimer() override {
    {
      std::lock_guard lock(mu_);
      // Set under the lock so that Loop cannot miss it between its check and its wait. The notify
      // is needed as well, because a plain condition variable does not wake for a stop token.
      closed_ = true;
      deadline_.reset();
    }
    changed_.notify_all();
    task_.Join();
  }

  void Arm(std::chrono::milliseconds delay) override {
    {
      std::lock_guard lock(mu_);
      deadline_ = std::chrono::steady_clock::now() + delay;
    }
    changed_.notify_all();
  }
  void Stop() override {
    {
      std::lock_guard lock(mu_);
      deadline_.reset();
    }
    changed_.notify_all();
  }

 private:
  void Loop(const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    while (!closed_ && !stop.stop_requested()) {
      if (!deadline_) {
        changed_.wait(lock);
        continue;
      }
      const auto deadline = *deadline_;
      // The wait releases the lock, so the deadline may have moved meanwhile. Armed at 0 ms for
      // 500 and again at 200 ms, it becomes 700; the values then differ and the loop waits anew.
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && deadline_ == deadline) {
        // Cleared before the callback, so that an Arm made while it runs is kept for the next
        // round.
        deadline_.reset();
        // Changed holds the saver's lock while it calls Arm, and the callback takes the saver's
        // lock in Save; firing with mu_ held could deadlock the two.
        lock.unlock();
        fire_();
        lock.lock();
      }
    }
  }

  const std::function<void()> fire_;
  std::mutex mu_;  // Guards everything below.
  std::condition_variable changed_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool closed_ = false;
  base::Task task_;  // Last: joined before the rest goes.
};

}  // namespace

bool ValidWindowState(const WindowState& state) {
  return state.width >= kMinWindowWidth && state.height >= kMinWindowHeight;
}

std::optional<WindowState> LoadWindowState(const std::string& path) {
  // The size is asked first so that a stray huge file is never read into memory.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) > kMaxWindowStateBytes) {
    return std::nullopt;
  }
  auto text = base::ReadFile(path);
  // Checked again because the file may have grown since the stat.
  if (!text || text->size() > kMaxWindowStateBytes) return std::nullopt;
  auto doc = base::Catching("decode window state", [&] { return nlohmann::json::parse(*text); });
  if (!doc || !doc->is_object()) return std::nullopt;
  WindowState state;
  if (!ReadInt(*doc, "x", state.x) || !ReadInt(*doc, "y", state.y) || !ReadInt(*doc, "width", state.width) ||
      !ReadInt(*doc, "height", state.height) || !ReadBool(*doc, "maximised", state.maximised)) {
    return std::nullopt;
  }
  // This also catches absent sizes: a document without "width" leaves it 0, below the minimum.
  if (!ValidWindowState(state)) return std::nullopt;
  return state;
}

base::Status SaveWindowState(const std::string& path, const WindowState& state) {
  if (!ValidWindowState(state)) return base::OkStatus();
  nlohmann::ordered_json doc;
  doc["x"] = state.x;
  doc["y"] = state.y;
  doc["width"] = state.width;
  doc["height"] = state.height;
  doc["maximised"] = state.maximised;
  RZ_TRY(base::MkdirAll(std::filesystem::path(path).parent_path().string(), 0700));
  return base::WriteFileAtomic(path, doc.dump(), 0600);
}

bool ReachableOnScreen(const WindowState& state, const std::vector<ScreenArea>& monitors) {
  if (monitors.empty()) return true;
  for (const ScreenArea& m : monitors) {
    const long left = std::max<long>(state.x, m.x);
    // Widened before adding, since a loaded x near the int maximum plus the width would overflow
    // an int.
    const long right = std::min<long>(static_cast<long>(state.x) + state.width, static_cast<long>(m.x) + m.width);
    const long top = std::max<long>(state.y, m.y);
    const long bottom = std::min<long>(static_cast<long>(state.y) + state.height, static_cast<long>(m.y) + m.height);
    // A window at x 1850, 900 wide, on a monitor spanning 0 to 1920 shows only 70 columns and
    // fails. Without overlap the difference is negative. Overlaps on several monitors are not
    // added up.
    if (right - left >= kMinVisibleWidth && bottom - top >= kMinVisibleHeight) return true;
  }
  return false;
}

std::unique_ptr<RearmTimer> NewTaskTimer(std::function<void()> fire) {
  return std::make_unique<TaskTimer>(std::move(fire));
}

WindowStateSaver::WindowStateSaver(std::string path, const TimerFactory& timers) : path_(std::move(path)) {
  timer_ = timers([this] { Save(); });
}

// Joins the timer's task without holding mu_, which a Save in progress may still need.
WindowStateSaver::~WindowStateSaver() { timer_.reset(); }

void WindowStateSaver::Changed(const WindowState& state) {
  std::lock_guard lock(mu_);
  latest_ = state;
  // Done under the same lock as the store, so concurrent reports cannot interleave between storing
  // and re-arming.
  timer_->Stop();
  timer_->Arm(kWindowStateSaveDelay);
}

void WindowStateSaver::Save() {
  std::optional<WindowState> state;
  {
    std::lock_guard lock(mu_);
    // Copied so that the disk write happens unlocked and Changed never waits for it.
    state = latest_;
  }
  // A failed save only loses the remembered geometry; the window's defaults apply next time.
  if (state) (void)SaveWindowState(path_, *state);
}

}  // namespace rezaza::desktop
