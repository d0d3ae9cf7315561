#include "secretstore/marker.h"

#include <fmt/core.h>

#include <algorithm>
#include <utility>

#include "base/files.h"
#include "base/json_codec.h"
#include "base/os_error.h"

namespace rezaza::secretstore {
namespace {

// The folders below the claude directory are created with this mode.
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

}  // namespace

// Go's decoding rules for the marker record (found by argument-dependent lookup, so outside
// the unnamed namespace): keys match ignoring case, the last matching member counts, null
// leaves a field empty and a member of the wrong kind fails.
void DecodeJson(base::json::ObjectDecoder& d, Marker& marker) {
  d.Field("backend", marker.backend).Field("secrets", marker.secrets).Field("note", marker.note);
}

std::string MarkerPath(std::string_view claude_dir) {
  return base::JoinPath(base::JoinPath(claude_dir, "rezaza"), "secret_store.json");
}

std::string EncodeMarker(const Marker& marker) {
  base::json::Value doc;
  doc["backend"] = marker.backend;
  doc["secrets"] = marker.secrets;
  if (!marker.note.empty()) doc["note"] = marker.note;
  return base::json::Dump(doc, {.indent = "  "});
}

base::Result<Marker> DecodeMarker(std::string_view text) { return base::json::DecodeText<Marker>(text); }

base::Result<std::optional<Marker>> ReadMarker(std::string_view claude_dir) {
  const std::string path = MarkerPath(claude_dir);
  auto text = base::ReadFile(path);
  if (!text.ok()) {
    if (base::IsNotExist(text.error())) return std::optional<Marker>();
    return base::Wrap(text.error(), fmt::format("reading {}", path));
  }
  auto marker = DecodeMarker(*text);
  if (!marker.ok()) return base::Wrap(marker.error(), fmt::format("parsing {}", path));
  if (marker->backend != "keychain") return std::optional<Marker>();
  return std::optional<Marker>(std::move(*marker));
}

base::Status WriteMarker(std::string_view claude_dir, Marker marker) {
  std::sort(marker.secrets.begin(), marker.secrets.end());
  marker.backend = "keychain";
  marker.note = std::string(kMarkerNote);
  const std::string path = MarkerPath(claude_dir);
  const std::string dir = base::JoinPath(claude_dir, "rezaza");
  if (auto made = base::MkdirAll(dir, kDirMode); !made.ok()) {
    return base::Wrap(made.error(), fmt::format("creating {}", dir));
  }
  return base::WriteFileAtomic(path, EncodeMarker(marker), kFileMode);
}

base::Status RecordInMarker(std::string_view claude_dir, std::string_view name) {
  auto read = ReadMarker(claude_dir);
  if (!read.ok()) return read.error();
  Marker marker = std::move(*read).value_or(Marker{});
  if (std::find(marker.secrets.begin(), marker.secrets.end(), name) != marker.secrets.end()) {
    return base::OkStatus();
  }
  marker.secrets.emplace_back(name);
  return WriteMarker(claude_dir, std::move(marker));
}

}  // namespace rezaza::secretstore
