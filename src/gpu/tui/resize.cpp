#include "gpu/tui/model.h"

#include <string>

#include <fmt/core.h>

#include "gpu/tui/styles.h"

namespace rezaza::gpu::tui {
namespace ui = rezaza::tui;
namespace {

constexpr int kVolumeRow = 0;
constexpr int kDiskRow = 1;
constexpr int kApplyButton = 2;

const Style cursorLabelStyle = Style().Bold().Foreground(kColorTitle);
const Style otherLabelStyle = Style().Foreground(kColorValue);
const Style targetStyle = Style().Bold().Underline().Foreground(kColorHighlight);
const Style warningStyle = Style().Foreground(kColorHighlight);
const Style confirmStyle =
    Style().Foreground(kColorHighlight).Border(ui::RoundedBorder()).BorderForeground(kColorHighlight).Padding(0, 2);

std::int64_t currentVolume(const model& m) { return m.dashSession ? m.dashSession->VolumeGB.value_or(0) : 0; }
std::int64_t currentDisk(const model& m) { return m.dashSession ? m.dashSession->ContainerDiskGB.value_or(0) : 0; }

}  // namespace

Cmd model::updateResize(std::string_view key) {
  if (resizeConfirm) {
    if (key == "esc") resizeConfirm = false;
    // The question stays open until the result arrives.
    if (key == "enter") return doResize();
    return {};
  }
  if (key.size() == 1 && key[0] >= '0' && key[0] <= '9') {
    if (resizeCursor == kVolumeRow || resizeCursor == kDiskRow) {
      resizeInput += key;
      applyResizeInput();
    }
  } else if (key == "backspace") {
    if (!resizeInput.empty()) {
      resizeInput.pop_back();
      applyResizeInput();
    }
  } else if (key == "up") {
    if (resizeCursor > 0) {
      resizeInput.clear();
      --resizeCursor;
    }
  } else if (key == "down") {
    if (resizeCursor < kApplyButton) {
      resizeInput.clear();
      ++resizeCursor;
    }
  } else if (key == "enter") {
    if (resizeCursor != kApplyButton) return {};
    resizeError = validateResize();
    if (!resizeError.empty()) return {};
    // A new container disk restarts the pod: that waits for a confirmation.
    if (resizeDiskGB > 0 && resizeDiskGB != currentDisk(*this)) {
      resizeConfirm = true;
      return {};
    }
    return doResize();
  } else if (key == "esc") {
    activeScreen = screenDashboard;
    resizeCursor = 0;
    resizeVolGB = 0;
    resizeDiskGB = 0;
    resizeInput.clear();
    resizeConfirm = false;
    resizeError.clear();
  }
  return {};
}

void model::applyResizeInput() {
  if (resizeCursor != kVolumeRow && resizeCursor != kDiskRow) return;
  std::int64_t& target = resizeCursor == kVolumeRow ? resizeVolGB : resizeDiskGB;
  if (resizeInput.empty()) {
    target = 0;
    return;
  }
  // The input holds digits only, and at most "10000" and one more digit, so it always reads.
  std::int64_t value = 0;
  for (char c : resizeInput) {
    if (c < '0' || c > '9') return;
    value = value * 10 + (c - '0');
    if (value > kMaxDiskGB) break;
  }
  if (value > kMaxDiskGB) {
    value = kMaxDiskGB;
    resizeInput = std::to_string(kMaxDiskGB);
  }
  target = value;
}

std::string model::validateResize() const {
  const std::int64_t volume = currentVolume(*this);
  const std::int64_t disk = currentDisk(*this);
  if (resizeVolGB > 0 && resizeVolGB < volume) return fmt::format("Volume must be ≥ {} GB", volume);
  if (resizeDiskGB > 0 && resizeDiskGB < disk) return fmt::format("Disk must be ≥ {} GB", disk);
  if (resizeVolGB == 0 && resizeDiskGB == 0) return "No changes to apply";
  return {};
}

Cmd model::doResize() const {
  return Cmd::Run([cp = manager, id = dashSession ? dashSession->ID : 0, volume = resizeVolGB, disk = resizeDiskGB] {
    base::Status st = cp->ResizePod(id, volume, disk);
    return Msg(resizeDoneMsg{.err = st ? std::nullopt : std::optional<base::Error>(st.error())});
  });
}

Block model::viewResize() const {
  Block s = renderLogo();
  s += "\n\n";
  s += renderDivider(0);
  s += "\n\n";
  s += titleStyle.Render(fmt::format("Resize Storage — {}", dashSession ? dashSession->PodID : std::string()));
  s += "\n\n";

  auto row = [&](int index, std::string_view label, std::int64_t current, std::int64_t target) {
    const bool here = resizeCursor == index;
    const std::string current_text = fmt::format("Current: {} GB", current);
    std::string target_text;
    if (target > 0) {
      target_text = fmt::format(" → {} GB", target);
    } else if (here) {
      target_text = resizeInput.empty() ? std::string(" → __ GB") : fmt::format(" → {} GB", resizeInput);
    }
    Block line;
    if (here) {
      line += cursorLabelStyle.Render(fmt::format("▸{}", label));
      line += valueStyle.Render(current_text);
      line += (resizeInput.empty() ? dimStyle : targetStyle).Render(target_text);
      line += dimStyle.Render(" ← type number");
    } else {
      line += otherLabelStyle.Render(fmt::format(" {}", label));
      line += (target > 0 ? valueStyle : dimStyle).Render(current_text);
      if (target > 0) line += targetStyle.Render(target_text);
    }
    line += "\n";
    return line;
  };
  s += row(kVolumeRow, "  Volume (persistent):  ", currentVolume(*this), resizeVolGB);
  s += "\n";
  s += row(kDiskRow, "  Container Disk:       ", currentDisk(*this), resizeDiskGB);
  s += warningStyle.Render("                         ⚠ Changing this will restart your pod");
  s += "\n\n";
  s += (resizeCursor == kApplyButton ? selectedStyle : normalStyle).Render("  [ Apply Changes ]  ");
  s += "\n\n";
  if (!resizeError.empty()) {
    s += errorStyle.Render("  ✗ " + resizeError);
    s += "\n\n";
  }
  if (resizeConfirm) {
    s += confirmStyle.Render("⚠ This will restart your pod. Continue? [enter confirm / esc cancel]");
    s += "\n\n";
  }
  s += dimStyle.Render("  Sizes can only increase, never shrink.");
  s += "\n\n";
  s += helpStyle.Render("  ↑/↓ navigate  0-9 set size  enter apply  esc back");
  return s;
}

}  // namespace rezaza::gpu::tui
