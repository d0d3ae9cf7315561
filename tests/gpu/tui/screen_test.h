// The fixture of the screen tests: the start state of RunTUI over a fake control plane in
// the simulator, with the spinner's clock fixed, and ways to open each screen as a user
// does.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "gpu/tui/model.h"
#include "tui/simulator.h"
#include "tui_test_util.h"

namespace rezaza::gpu::tui::testing {

class ScreenTest : public ::testing::Test {
 protected:
  void Start() {
    m_ = NewModel(cp_);
    m_->nowMillis = [] { return std::int64_t{0}; };
    sim_ = std::make_unique<rezaza::tui::Simulator>(*m_);
    sim_->Start();
  }
  void Press(std::initializer_list<std::string_view> keys) {
    for (std::string_view k : keys) sim_->Press(k);
  }
  // The sidebar's "Launch New" (the content has the keys afterwards).
  void OpenWizard() { Press({"down", "down", "enter"}); }
  // The wizard at the storage step of `tier` (0 starter, 1 pro, 2 beast), first template.
  void OpenStorage(int tier) {
    OpenWizard();
    for (int i = 0; i < tier; ++i) Press({"down"});
    Press({"enter", "enter"});
    ASSERT_EQ(m_->launchStep, 2);
  }
  // The sidebar's "Volumes" with the content focused.
  void OpenVolumes() { Press({"down", "enter", "tab"}); }
  std::string Screen() { return sim_->View().TrimmedText(); }
  // What a command yields, run at once on this thread.
  static rezaza::tui::Msg RunCmd(rezaza::tui::Cmd cmd) {
    rezaza::tui::Msg out;
    rezaza::tui::CmdRunner{.run = [&](rezaza::tui::Cmd::Fn fn) { out = fn(); }}.Dispatch(std::move(cmd));
    return out;
  }

  std::shared_ptr<FakeControlPlane> cp_ = std::make_shared<FakeControlPlane>();
  std::unique_ptr<model> m_;
  std::unique_ptr<rezaza::tui::Simulator> sim_;
};

}  // namespace rezaza::gpu::tui::testing
