#include "automation/automation_clock.h"

#include <thread>

namespace rezaza::server::agents {
namespace {

class SystemAutomationClockImpl final : public AutomationClock {
 public:
  base::Time Now() override { return base::Time::Now(); }
  bool Sleep(base::Duration d, const base::ContextPtr& ctx) override {
    if (!ctx) {
      std::this_thread::sleep_for(d);
      return true;
    }
    return !ctx->WaitFor(std::chrono::duration_cast<base::Clock::duration>(d));
  }
};

}  // namespace

std::shared_ptr<AutomationClock> SystemAutomationClock() {
  static const auto clock = std::make_shared<SystemAutomationClockImpl>();
  return clock;
}

}  // namespace rezaza::server::agents
