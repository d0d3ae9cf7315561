// The GPU tiers a pod is launched in: the one table that the launch wizard, the command
// line and the agent tools' texts are written from, so that none of them can name other
// hardware or prices than the others.
//
// Threads: constant data, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace rezaza::gpu {

struct TierInfo {
  std::string_view Name;   // the tier value the control plane takes
  std::string_view Label;  // shown as it stands
  std::string_view GPU;    // the GPU model, as shown ("A100 80GB" carries its memory already)
  std::string_view VRAM;   // the GPU's memory
  std::string_view Cost;   // "$0.39/hr"
  std::string_view Color;  // a colour of the 256-colour palette, as text
  std::string_view Emoji;  // shown before the label
  // The sizes the control plane gives a pod of this tier when none is sent, in GB.
  std::int64_t DefaultVolumeGB;
  std::int64_t DefaultContainerDiskGB;
  std::string_view Suits;  // the models the tier is sized for, as the help shows it
};

// In the order of display (and of the wizard's tier cursor).
inline constexpr std::array<TierInfo, 3> kTiers{{
    {"starter", "Starter", "RTX 4090", "24GB", "$0.39/hr", "42", "\u26a1", 20, 20, "Small models (<3B params)"},
    {"pro", "Pro", "A100 80GB", "80GB", "$1.64/hr", "33", "\U0001f525", 50, 40, "Medium models (3-13B)"},
    {"beast", "Beast", "H100 80GB", "80GB", "$3.49/hr", "196", "\U0001f680", 100, 50, "Large models (13B+)"},
}};

// The tier named `name` (exact match), or none.
constexpr const TierInfo* FindTier(std::string_view name) {
  for (const TierInfo& t : kTiers) {
    if (t.Name == name) return &t;
  }
  return nullptr;
}

// The GPU with its memory, once: "RTX 4090 24GB", "A100 80GB".
std::string GPUWithMemory(const TierInfo& tier);

}  // namespace rezaza::gpu
