#include "gpu/tui/model.h"

#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/utf8.h"
#include "gpu/tui/styles.h"

namespace rezaza::gpu::tui {
namespace ui = rezaza::tui;
namespace {

constexpr std::string_view kMarker = "▸ ";
const Style markerStyle = Style().Bold().Foreground(kColorTitle);
const Style lockStyle = Style().Bold().Foreground(kColorHighlight);
const Style spinnerGlyphStyle = Style().Bold().Foreground(kColorLogo);

enum class storageRow { kVolume, kContainer, kLaunch };

// The storage rows in order: the volume row only without a mounted volume; the launch row
// always last.
std::vector<storageRow> storageRows(const model& m) {
  if (m.mountVolume) return {storageRow::kContainer, storageRow::kLaunch};
  return {storageRow::kVolume, storageRow::kContainer, storageRow::kLaunch};
}

int tierColor(const TierInfo& tier) {
  int color = kColorValue;
  std::from_chars(tier.Color.data(), tier.Color.data() + tier.Color.size(), color);
  return color;
}

Style tierStyle(const TierInfo& tier) { return Style().Bold().Foreground(tierColor(tier)); }

std::string emojiLabel(const TierInfo& tier) { return fmt::format("{} {}", tier.Emoji, tier.Label); }

// The value of a run of digits, where anything above kMaxDiskGB counts as kMaxDiskGB (so a
// long run cannot overflow).
std::int64_t cappedDigits(std::string_view digits) {
  std::int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    if (value > kMaxDiskGB) return kMaxDiskGB;
  }
  return value;
}

bool isDigitKey(std::string_view key) { return key.size() == 1 && key[0] >= '0' && key[0] <= '9'; }

// At most kImageNameBytes bytes are shown: a longer name is cut to kImageNameCutBytes,
// moved back to the start of a character so that none is split, and "..." follows.
std::string shortImageName(std::string_view name) {
  if (name.size() <= kImageNameBytes) return std::string(name);
  std::size_t cut = 0;
  while (cut < name.size()) {
    const std::size_t next = cut + base::DecodeRune(name.substr(cut)).width;
    if (next > kImageNameCutBytes) break;
    cut = next;
  }
  return std::string(name.substr(0, cut)) + "...";
}

Block tierCard(const TierInfo& tier, bool selected) {
  Block text = tierStyle(tier).Render(fmt::format(" {} {:<8}", tier.Emoji, tier.Label));
  text += dimStyle.Render(" │ ");
  text += valueStyle.Render(fmt::format("{:<10}", tier.GPU));
  text += dimStyle.Render(tier.VRAM);
  text += "\n   ";
  text += highlightStyle.Render(fmt::format("~{}", tier.Cost));
  Block card = cardStyle.BorderForeground(selected ? tierColor(tier) : kColorFaint).Render(text);
  Block prefix = selected ? tierStyle(tier).Render(kMarker) : Block("  ");
  return ui::JoinHorizontal(ui::Position::kMiddle, {prefix, card});
}

// The title with `after` on its line (the title's margin stays below both).
Block titleWith(std::string_view title, const Block& after) {
  return ui::JoinHorizontal(ui::Position::kTop, {titleStyle.Render(title), after});
}

}  // namespace

// ---- keys ----

Cmd model::updateLaunch(std::string_view key) {
  if (key == "q" || key == "ctrl+c") return Cmd::Quit();
  if (err) {
    // The error view: "esc" goes back to the step whose command failed, so that the user
    // can change the choice or try again.
    if (key == "esc") {
      err.reset();
      launchStep = launchRetryStep;
    }
    return {};
  }
  const bool up = key == "up" || key == "k";
  const bool down = key == "down" || key == "j";
  switch (launchStep) {
    case 0:
      if (up && tierCursor > 0) --tierCursor;
      if (down && tierCursor < static_cast<int>(kTiers.size()) - 1) ++tierCursor;
      if (key == "enter" && tierCursor >= 0 && tierCursor < static_cast<int>(kTiers.size())) {
        selectedTier = kTiers[static_cast<std::size_t>(tierCursor)];
        launchStep = 3;
        launchRetryStep = 0;
        return loadTemplates();
      }
      if (key == "esc") activeScreen = screenDashboard;
      return {};
    case 1:
      if (up && templateCursor > 0) --templateCursor;
      if (down && templateCursor < static_cast<int>(templates.size()) - 1) ++templateCursor;
      if (key == "enter" && templateCursor >= 0 && templateCursor < static_cast<int>(templates.size())) {
        selectedTempl = templates[static_cast<std::size_t>(templateCursor)];
        volumeGB = 0;
        containerDiskGB = 0;
        storageInput.clear();
        storageCursor = 0;
        launchStep = 2;
      }
      if (key == "esc") {
        launchStep = 0;
        tierCursor = 0;
      }
      return {};
    case 2: return updateStorage(key);
    default: return {};
  }
}

Cmd model::updateStorage(std::string_view key) {
  const std::vector<storageRow> rows = storageRows(*this);
  const int launch_row = static_cast<int>(rows.size()) - 1;
  auto setField = [&] {
    if (storageCursor < 0 || storageCursor >= launch_row) return;
    const std::int64_t value = cappedDigits(storageInput);
    if (rows[static_cast<std::size_t>(storageCursor)] == storageRow::kVolume) {
      volumeGB = value;
    } else {
      containerDiskGB = value;
    }
  };
  if (key == "q" || key == "ctrl+c") return Cmd::Quit();
  if ((key == "up" || key == "k") && storageCursor > 0) {
    --storageCursor;
    storageInput.clear();
  } else if ((key == "down" || key == "j") && storageCursor < launch_row) {
    ++storageCursor;
    storageInput.clear();
  } else if (isDigitKey(key)) {
    storageInput += key;
    setField();
  } else if (key == "backspace" && !storageInput.empty()) {
    storageInput.pop_back();
    setField();
  } else if (key == "enter" && storageCursor == launch_row) {
    launchStep = 3;
    launchRetryStep = 2;
    return launchPod();
  } else if (key == "esc") {
    launchStep = 1;
    templateCursor = 0;
  }
  return {};
}

// ---- commands ----

Cmd model::loadTemplates() const {
  return Cmd::Run([cp = manager] {
    auto listed = cp->ListTemplates();
    if (!listed) return Msg(templatesLoadedMsg{.err = listed.error()});
    return Msg(templatesLoadedMsg{.templates = std::move(*listed)});
  });
}

Cmd model::launchPod() const {
  // A mounted volume is attached by its id, and then no volume size is sent: a size alone
  // would give the pod a new empty volume while the screen says the chosen one is mounted.
  std::string volume_id = mountVolume ? mountVolume->ID : std::string();
  const std::int64_t volume_gb = mountVolume ? 0 : volumeGB;
  return Cmd::Run([cp = manager, tier = std::string(selectedTier.Name), template_id = selectedTempl.ID,
                   volume_id = std::move(volume_id), volume_gb, disk_gb = containerDiskGB] {
    auto key = cp->EnsureSSHKey();
    if (!key) return Msg(launchDoneMsg{.err = base::Wrap(key.error(), "SSH key error")});
    auto launched = cp->Launch(tier, template_id, *key, volume_gb, disk_gb, volume_id);
    if (!launched) return Msg(launchDoneMsg{.err = launched.error()});
    return Msg(launchDoneMsg{.session = std::move(*launched)});
  });
}

// ---- views ----

Block model::viewLaunchPanel() const {
  switch (launchStep) {
    case 0: return viewSelectTier();
    case 1: return viewSelectTemplate();
    case 2: return viewConfigStorage();
    case 3: return viewLaunching();
    default: return {};
  }
}

Block model::viewSelectTier() const {
  Block s = titleStyle.Render("Select GPU Tier");
  s += "\n";
  s += subtitleStyle.Render("Choose your compute power");
  s += "\n\n";
  if (mountVolume) {
    s += lockStyle.Render("🔒 Data center locked: ");
    s += valueStyle.Render(mountVolume->DataCenterID);
    s += dimStyle.Render(fmt::format("  (volume: {})", mountVolume->Name));
    s += "\n\n";
  }
  for (std::size_t i = 0; i < kTiers.size(); ++i) {
    s += tierCard(kTiers[i], static_cast<int>(i) == tierCursor);
    s += "\n";
  }
  s += "\n";
  s += helpStyle.Render("↑/↓ navigate  enter select  esc back  q quit");
  return s;
}

Block model::viewSelectTemplate() const {
  Block tier = "  ";
  tier += tierStyle(selectedTier).Render(emojiLabel(selectedTier));
  tier += dimStyle.Render(fmt::format(" ({})", selectedTier.GPU));
  Block s = titleWith("Select Template", tier);
  s += "\n\n";
  if (templates.empty()) {
    s += dimStyle.Render("No templates available");
    s += "\n";
    s += helpStyle.Render("esc back  q quit");
    return s;
  }
  for (std::size_t i = 0; i < templates.size(); ++i) {
    const Template& t = templates[i];
    if (static_cast<int>(i) == templateCursor) {
      s += markerStyle.Render(kMarker);
      s += selectedStyle.Render(t.Name);
    } else {
      s += "  ";
      s += normalStyle.Render(t.Name);
    }
    if (!t.ImageName.empty()) {
      s += "  ";
      s += dimStyle.Render(shortImageName(t.ImageName));
    }
    s += "\n";
  }
  s += "\n";
  s += helpStyle.Render("↑/↓ navigate  enter select  esc back  q quit");
  return s;
}

Block model::viewConfigStorage() const {
  Block s = titleWith("Storage Configuration", Block("  ") + tierStyle(selectedTier).Render(emojiLabel(selectedTier)));
  s += "\n";
  s += subtitleStyle.Render("Customize disk sizes (or press Enter to use defaults)");
  s += "\n\n";
  if (mountVolume) {
    s += labelStyle.Render("Network Volume  ");
    s += valueStyle.Render(
        fmt::format("{} ({} GB, {})", mountVolume->Name, mountVolume->SizeGB, mountVolume->DataCenterID));
    s += "\n    ";
    s += dimStyle.Render("Mounted from volumes screen");
    s += "\n\n";
  }
  const std::vector<storageRow> rows = storageRows(*this);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const bool here = static_cast<int>(i) == storageCursor;
    if (here) {
      s += markerStyle.Render(kMarker);
    } else {
      s += "  ";
    }
    if (rows[i] == storageRow::kLaunch) {
      s += successStyle.Render("▶ Launch with these settings");
      s += "\n";
      continue;
    }
    const bool volume = rows[i] == storageRow::kVolume;
    const std::string_view label = volume ? "Volume (persistent)" : "Container Disk";
    const std::string_view hint = volume ? "Persists across stop/resume" : "Temporary, lost on terminate";
    const std::int64_t size = volume ? volumeGB : containerDiskGB;
    const std::int64_t fallback = volume ? selectedTier.DefaultVolumeGB : selectedTier.DefaultContainerDiskGB;
    s += (here ? selectedStyle : normalStyle).Render(fmt::format("{:<22}", label));
    s += "  ";
    s += valueStyle.Render(size > 0 ? fmt::format("{} GB", size) : fmt::format("{} GB (default)", fallback));
    if (here) s += dimStyle.Render("  ← type number");
    s += "\n    ";
    s += dimStyle.Render(hint);
    s += "\n\n";
  }
  s += "\n";
  s += helpStyle.Render("↑/↓ navigate  0-9 set size  enter confirm  esc back");
  return s;
}

Block model::viewLaunching() const {
  Block s = spinnerGlyphStyle.Render("◌ ");
  s += titleStyle.Render("Launching GPU Pod...");
  s += "\n\n";
  if (!selectedTier.Label.empty()) {
    s += labelStyle.Render("Tier      ");
    s += tierStyle(selectedTier).Render(emojiLabel(selectedTier));
    s += "\n";
    s += labelStyle.Render("GPU       ");
    s += valueStyle.Render(selectedTier.GPU);
    s += "\n";
  }
  if (!selectedTempl.Name.empty()) {
    s += labelStyle.Render("Template  ");
    s += valueStyle.Render(selectedTempl.Name);
    s += "\n";
  }
  if (mountVolume) {
    s += labelStyle.Render("Volume    ");
    s += valueStyle.Render(mountVolume->Name);
    s += "\n";
  }
  s += "\n";
  s += dimStyle.Render("Generating SSH key and deploying pod...");
  return s;
}

}  // namespace rezaza::gpu::tui
