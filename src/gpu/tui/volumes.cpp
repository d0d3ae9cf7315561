#include "gpu/tui/model.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/utf8.h"
#include "gpu/tui/styles.h"

namespace rezaza::gpu::tui {
namespace ui = rezaza::tui;
namespace {

constexpr int kNameField = 0;
constexpr int kSizeField = 1;
constexpr int kDataCenterField = 2;
constexpr int kCreateButton = 3;
constexpr std::string_view kIndent = "              ";  // 14 blanks before each data centre

const Style activeLabelStyle = Style().Bold().Foreground(kColorTitle);
const Style mountedStyle = Style().Foreground(kColorSuccess);
const Style volumeErrorTextStyle = Style().Foreground(kColorErrorText);

// `b` filled out with blanks to `columns` display columns (on the left when `right`), as
// "%-18s" and "%8s" pad a text; a wider block stays as it is.
Block pad(Block b, int columns, bool right = false) {
  const int missing = columns - b.Width();
  if (missing <= 0) return b;
  const std::string blanks(static_cast<std::size_t>(missing), ' ');
  return right ? Block(blanks) + b : b + Block(blanks);
}

// The single character a key stands for, or none: typed characters come as themselves,
// named keys ("up", "backspace") are longer than one character.
std::optional<char32_t> typedRune(std::string_view key) {
  const base::DecodedRune d = base::DecodeRune(key);
  if (d.width == 0 || d.width != key.size()) return std::nullopt;
  if (d.rune == base::kRuneError && d.width == 1) return std::nullopt;
  return d.rune;
}

// A decimal integer of digits only (as Go's Atoi reads what the form lets through), or none.
std::optional<std::int64_t> parseSize(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Removes the last character (not the last byte) of `text`.
void popRune(std::string& text) {
  if (text.empty()) return;
  std::size_t start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  text.erase(start);
}

}  // namespace

std::vector<VolumeGroup> VolumeGroups(const std::vector<NetworkVolume>& volumes) {
  std::map<std::string, std::vector<const NetworkVolume*>> groups;  // std::string orders by bytes
  for (const NetworkVolume& v : volumes) groups[v.DataCenterID.empty() ? "Unknown" : v.DataCenterID].push_back(&v);
  std::vector<VolumeGroup> out;
  out.reserve(groups.size());
  for (auto& [key, members] : groups) out.push_back({key, std::move(members)});
  return out;
}

std::optional<NetworkVolume> model::volumeAtCursor() const {
  if (volumes.empty() || volumeCursor < 0) return std::nullopt;
  int row = 0;
  for (const VolumeGroup& g : VolumeGroups(volumes)) {
    for (const NetworkVolume* v : g.members) {
      if (row++ == volumeCursor) return *v;
    }
  }
  return std::nullopt;
}

// ---- keys ----

Cmd model::updateVolumes(std::string_view key) {
  if (volumeCreateMode) return updateCreateVolume(key);
  if (volumeDeleteConfirm) {
    if (key == "y" || key == "Y") {
      volumeDeleteConfirm = false;
      return deleteVolume();
    }
    if (key == "n" || key == "N" || key == "esc") volumeDeleteConfirm = false;
    return {};
  }
  auto freeAtCursor = [&]() -> std::optional<NetworkVolume> {
    std::optional<NetworkVolume> v = volumeAtCursor();
    if (!v || !v->MountedPodID.empty()) return std::nullopt;
    return v;
  };
  if (key == "up" || key == "k") {
    if (volumeCursor > 0) --volumeCursor;
  } else if (key == "down" || key == "j") {
    if (volumeCursor < static_cast<int>(volumes.size()) - 1) ++volumeCursor;
  } else if (key == "c") {
    volumeCreateMode = true;
    volumeCreateStep = kNameField;
    newVolumeName.clear();
    newVolumeSizeGB.clear();
    dcCursor = 0;
    return loadDataCenters();
  } else if (key == "d") {
    if (freeAtCursor()) volumeDeleteConfirm = true;
  } else if (key == "m") {
    std::optional<NetworkVolume> v = freeAtCursor();
    if (!v) return {};
    mountVolume = std::move(v);
    openLaunch();
  } else if (key == "r") {
    volumesLoading = true;
    return loadVolumes();
  } else if (key == "esc") {
    activeScreen = screenDashboard;
  }
  return {};
}

Cmd model::updateCreateVolume(std::string_view key) {
  const int centres = static_cast<int>(dataCenters.size());
  if (key == "down") {
    if (volumeCreateStep == kDataCenterField) {
      if (dcCursor < centres - 1) {
        ++dcCursor;
      } else {
        volumeCreateStep = kCreateButton;
      }
    } else if (volumeCreateStep < kDataCenterField) {
      ++volumeCreateStep;
    }
  } else if (key == "up") {
    if (volumeCreateStep == kDataCenterField) {
      if (dcCursor > 0) {
        --dcCursor;
      } else {
        volumeCreateStep = kSizeField;
      }
    } else if (volumeCreateStep > kNameField) {
      --volumeCreateStep;
    }
  } else if (key == "shift+tab") {
    if (volumeCreateStep > kNameField) --volumeCreateStep;
  } else if (key == "enter") {
    if (volumeCreateStep == kCreateButton) return validateAndCreate();
    ++volumeCreateStep;
  } else if (key == "esc") {
    volumeCreateMode = false;
  } else if (key == "backspace") {
    if (volumeCreateStep == kNameField) popRune(newVolumeName);
    if (volumeCreateStep == kSizeField) popRune(newVolumeSizeGB);
  } else if (std::optional<char32_t> r = typedRune(key)) {
    if (volumeCreateStep == kNameField && base::IsPrint(*r)) {
      newVolumeName += key;
    } else if (volumeCreateStep == kSizeField && *r >= U'0' && *r <= U'9') {
      newVolumeSizeGB += key;
    } else if (volumeCreateStep == kDataCenterField) {
      if (key == "j" && dcCursor < centres - 1) ++dcCursor;
      if (key == "k" && dcCursor > 0) --dcCursor;
    }
  }
  return {};
}

Cmd model::validateAndCreate() {
  auto fail = [&](std::string_view message) {
    volumesError = base::Error(std::string(message));
    return Cmd();
  };
  if (newVolumeName.empty()) return fail("volume name is required");
  const std::optional<std::int64_t> size = parseSize(newVolumeSizeGB);
  if (!size || *size < 1) return fail("volume size must be a positive number");
  if (dataCenters.empty()) return fail("no data center selected");
  if (dcCursor < 0 || dcCursor >= static_cast<int>(dataCenters.size())) return fail("invalid data center selection");
  volumeCreateMode = false;
  volumesLoading = true;
  return createVolume(newVolumeName, newVolumeSizeGB, dataCenters[static_cast<std::size_t>(dcCursor)].ID);
}

// ---- commands ----

Cmd model::createVolume(std::string name, std::string size_text, std::string data_center_id) const {
  return Cmd::Run([cp = manager, name = std::move(name), size_text = std::move(size_text),
                   data_center_id = std::move(data_center_id)] {
    const std::optional<std::int64_t> size = parseSize(size_text);
    if (!size) return Msg(volumeCreatedMsg{.err = base::Error(fmt::format("invalid size: {}", size_text))});
    auto created = cp->CreateNetworkVolume(name, *size, data_center_id);
    if (!created) return Msg(volumeCreatedMsg{.err = created.error()});
    return Msg(volumeCreatedMsg{.volume = std::move(*created)});
  });
}

Cmd model::deleteVolume() const {
  return Cmd::Run([cp = manager, volume = volumeAtCursor()] {
    if (!volume) return Msg(volumeDeletedMsg{.err = base::Error("no volume selected")});
    base::Status st = cp->DeleteNetworkVolume(volume->ID);
    return Msg(volumeDeletedMsg{.err = st ? std::nullopt : std::optional<base::Error>(st.error())});
  });
}

// ---- views ----

Block model::viewVolumes() const {
  if (volumesLoading) {
    return dimStyle.Render(std::string(spinnerFrame(nowMillis ? nowMillis() : 0)) + " Loading network volumes...");
  }
  if (volumesError) {
    Block s = errorStyle.Render("✗ Error loading volumes");
    s += "\n\n";
    s += volumeErrorTextStyle.Render(volumesError->message());
    s += "\n\n";
    s += helpStyle.Render("r refresh  ·  esc back  ·  q quit");
    return s;
  }
  if (volumeCreateMode) return viewCreateVolume();
  if (volumeDeleteConfirm) return viewDeleteConfirm();
  Block s = titleStyle.Render("Network Volumes");
  s += "\n\n";
  if (volumes.empty()) {
    s += dimStyle.Render("No network volumes yet");
    s += "\n\n";
    s += helpStyle.Render("c create  ·  esc back  ·  q quit");
    return s;
  }
  int row = 0;
  for (const VolumeGroup& g : VolumeGroups(volumes)) {
    s += dimStyle.Render(g.key);
    s += "\n";
    for (const NetworkVolume* v : g.members) {
      const bool mounted = !v->MountedPodID.empty();
      const std::string size = fmt::format("{} GB", v->SizeGB);
      if (row++ == volumeCursor) {
        Block line = "▸ ";
        line += pad(Block(v->Name), 18);
        line += " ";
        line += pad(Block(size), 8, /*right=*/true);
        line += "   ";
        line += mounted ? "● mounted" : "○ free";
        s += selectedStyle.Render(line);
      } else {
        s += "  ";
        s += pad(valueStyle.Render(v->Name), 18);
        s += " ";
        s += pad(highlightStyle.Render(size), 8, /*right=*/true);
        s += "   ";
        s += mounted ? mountedStyle.Render("● mounted") : dimStyle.Render("○ free");
      }
      s += "\n";
    }
    s += "\n";
  }
  s += helpStyle.Render("↑/↓ navigate  ·  c create  ·  d delete  ·  m mount  ·  esc back");
  return s;
}

Block model::viewDeleteConfirm() const {
  Block s = titleStyle.Render("Delete Network Volume");
  s += "\n\n";
  if (volumeCursor >= 0 && volumeCursor < static_cast<int>(volumes.size())) {
    if (std::optional<NetworkVolume> v = volumeAtCursor()) {
      s += labelStyle.Render("Volume: ");
      s += valueStyle.Render(v->Name);
      s += "\n";
      s += labelStyle.Render("Size:   ");
      s += highlightStyle.Render(fmt::format("{} GB", v->SizeGB));
      s += "\n";
      s += labelStyle.Render("DC:     ");
      s += valueStyle.Render(v->DataCenterID);
      s += "\n\n";
    }
  }
  s += errorStyle.Render("Are you sure you want to delete this volume?");
  s += "\n";
  s += errorStyle.Render("This action cannot be undone.");
  s += "\n\n";
  s += helpStyle.Render("y confirm  ·  n/esc cancel");
  return s;
}

Block model::viewCreateVolume() const {
  Block s = titleStyle.Render("Create Network Volume");
  s += "\n\n";
  auto textField = [&](int field, std::string_view label, const std::string& text, std::string_view empty) {
    if (volumeCreateStep == field) {
      s += activeLabelStyle.Render(label);
      s += selectedStyle.Render(text + "_");
    } else {
      s += labelStyle.Render(label);
      s += valueStyle.Render(text.empty() ? std::string(empty) : text);
    }
  };
  textField(kNameField, "Name          ", newVolumeName, "________");
  s += "\n\n";
  textField(kSizeField, "Size (GB)     ", newVolumeSizeGB, "__");
  s += dimStyle.Render(" GB");
  s += "\n\n";
  const bool on_centres = volumeCreateStep == kDataCenterField;
  s += (on_centres ? activeLabelStyle : labelStyle).Render("Data Center   ");
  if (dataCenters.empty()) {
    s += dimStyle.Render("(loading...)");
    s += "\n";
  } else {
    s += "\n";
    const int total = static_cast<int>(dataCenters.size());
    int start = 0;
    int end = total;
    if (total > kDataCenterWindow) {
      start = std::clamp(dcCursor - kDataCenterWindow / 2, 0, total - kDataCenterWindow);
      end = start + kDataCenterWindow;
    }
    if (start > 0) {
      s += Block(kIndent);
      s += dimStyle.Render(fmt::format("  ↑ {} more", start));
      s += "\n";
    }
    for (int i = start; i < end; ++i) {
      const DataCenter& dc = dataCenters[static_cast<std::size_t>(i)];
      const bool named = !dc.Name.empty() && dc.Name != dc.ID;
      s += Block(kIndent);
      if (on_centres && i == dcCursor) {
        s += activeLabelStyle.Render("▸ ");
        s += selectedStyle.Render(dc.ID);
        if (named) {
          s += " ";
          s += dimStyle.Render("(" + dc.Name + ")");
        }
      } else {
        s += "  ";
        s += dimStyle.Render(dc.ID);
        if (named) s += dimStyle.Render(" (" + dc.Name + ")");
      }
      s += "\n";
    }
    if (end < total) {
      s += Block(kIndent);
      s += dimStyle.Render(fmt::format("  ↓ {} more", total - end));
      s += "\n";
    }
  }
  s += "\n";
  s += volumeCreateStep == kCreateButton ? selectedStyle.Render("▶ Create") : dimStyle.Render("  Create");
  s += "\n\n";
  s += helpStyle.Render("↑/↓ fields  ·  enter select  ·  esc cancel");
  return s;
}

}  // namespace rezaza::gpu::tui
