/*
 * Finds out which Node.js and npm this process would run, and whether Node.js is new enough.
 * Presence and paths come from a PATH lookup, versions from running each tool with `--version`
 * under a time limit. DetectNode chains these steps into one NodeInfo, and FormatNodeInfo turns
 * that into text for the console. The detector keeps just its minimum version and time limit, so
 * each call looks at the system afresh.
 */
#include "installer/node_detector.h"

#include <charconv>

#include <fmt/format.h>

#include "base/files.h"
#include "installer/text.h"
#include "base/run_capture.h"
#include "base/try.h"

namespace rezaza::installer {
namespace {

// Runs the tool by its bare name. Failing to run it and a result that Check() refuses both come
// back as errors, so callers see text only from a run that passed.
base::Result<std::string> toolVersion(std::string_view tool, std::chrono::milliseconds timeout) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
  auto captured = base::RunCapture(ctx, {.path = std::string(tool), .args = {"--version"}});
  // Releases the timeout context as soon as the command is over, ahead of both error returns.
  cancel();
  if (!captured) return captured.error();
  RZ_TRY(captured->Check());
  return std::string(TrimSpace(captured->stdout_text));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool NodeDetector::IsNodeInstalled() const { return base::LookPath("node").ok(); }
bool NodeDetector::IsNPMInstalled() const { return base::LookPath("npm").ok(); }

base::Result<std::string> NodeDetector::GetNodePath() const {
  return RZ_TRY_WRAP(base::LookPath("node"), "node not found in PATH");
}

base::Result<std::string> NodeDetector::GetNPMPath() const {
  return RZ_TRY_WRAP(base::LookPath("npm"), "npm not found in PATH");
}

base::Result<std::string> NodeDetector::GetNodeVersion() const {
  return RZ_TRY_WRAP(toolVersion("node", timeout_), "failed to get Node.js version");
}

base::Result<std::string> NodeDetector::GetNPMVersion() const {
  return RZ_TRY_WRAP(toolVersion("npm", timeout_), "failed to get npm version");
}

// Works in two passes: first the shape is cut into three digit runs, then each run is converted.
// "v18.2.0-rc1" loses its "v", yields "18", "2" and "0", and the tail is ignored; "v18.2" fails
// because no dot follows the 2. Format errors quote the text without the leading "v".
base::Result<NodeVersion> NodeDetector::ParseNodeVersion(std::string_view version) {
  if (version.starts_with('v')) version.remove_prefix(1);
  // Three dot-separated runs of digits at the start.
  std::string_view parts[3];
  std::size_t at = 0;
  for (int k = 0; k < 3; ++k) {
    if (k > 0) {
      if (at >= version.size() || version[at] != '.') return base::Errorf("invalid version format: {}", version);
      ++at;
    }
    const std::size_t begin = at;
    while (at < version.size() && isDigit(version[at])) ++at;
    // An empty run, as in "18..0", is refused here, so the conversion below gets at least one
    // digit per part.
    if (at == begin) return base::Errorf("invalid version format: {}", version);
    parts[k] = version.substr(begin, at - begin);
  }
  static constexpr std::string_view kNames[3] = {"major", "minor", "patch"};
  int numbers[3] = {0, 0, 0};
  for (int k = 0; k < 3; ++k) {
    auto [ptr, ec] = std::from_chars(parts[k].data(), parts[k].data() + parts[k].size(), numbers[k]);
    // The parts hold digits only, so what can still fail is a number too large for int:
    // "99999999999.0.0" gives "invalid major version".
    if (ec != std::errc() || ptr != parts[k].data() + parts[k].size()) {
      base::Error cause = base::Errorf("strconv.Atoi: parsing \"{}\": value out of range", parts[k]);
      return base::Wrap(cause, fmt::format("invalid {} version", kNames[k]));
    }
  }
  return NodeVersion{.major = numbers[0], .minor = numbers[1], .patch = numbers[2]};
}

// A missing Node.js, an unreadable version or a missing npm ends the detection early with what was
// gathered. A failed path lookup or npm version merely leaves its own field empty.
NodeInfo NodeDetector::DetectNode() const {
  NodeInfo info;
  if (!IsNodeInstalled()) return info;
  info.Installed = true;
  if (auto path = GetNodePath()) info.NodePath = *path;
  auto version = GetNodeVersion();
  if (!version) return info;
  info.Version = *version;
  auto parsed = ParseNodeVersion(info.Version);
  if (!parsed) return info;
  info.VersionMajor = parsed->major;
  info.VersionMinor = parsed->minor;
  info.VersionPatch = parsed->patch;
  // Too old a version does not stop the detection; npm is still looked up.
  info.VersionOK = CheckVersionRequirement(parsed->major);
  info.NPMAvailable = IsNPMInstalled();
  if (!info.NPMAvailable) return info;
  if (auto path = GetNPMPath()) info.NPMPath = *path;
  if (auto npm = GetNPMVersion()) info.NPMVersion = *npm;
  return info;
}

NodeDetector NewNodeDetector() { return NodeDetector(kMinNodeMajor, kVersionTimeout); }

std::string FormatNodeInfo(const NodeInfo& info) {
  if (!info.Installed) return "Node.js: Not installed";
  const std::string npm = info.NPMAvailable ? fmt::format("✓ {}", info.NPMVersion) : "✗ Not found";
  return fmt::format("Node.js: {} {}\n  Path: {}\n  npm: {}", info.Version,
                     info.VersionOK ? "✓ Compatible" : "✗ Too old", info.NodePath, npm);
}

}  // namespace rezaza::installer
