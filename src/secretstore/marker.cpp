#include "secretstore/marker.h"

#include <fmt/core.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "base/os_error.h"

namespace rezaza::secretstore {
namespace {

// The folders below the claude directory are created with this mode.
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// Go's name of a JSON kind in its decoding errors.
std::string_view KindName(const base::json::Value& v) { return v.is_boolean() ? "bool" : v.type_name(); }

// Reads a text member; null and absence leave it empty, another kind fails.
base::Status ReadText(const base::json::Value& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return base::OkStatus();
  if (!it->is_string())
    return base::Errorf("json: cannot unmarshal {} into Go struct field marker.{} of type string",
                        KindName(*it), key);
  out = it->get<std::string>();
  return base::OkStatus();
}

}  // namespace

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

base::Result<Marker> DecodeMarker(std::string_view text) {
  auto parsed = base::json::Parse(text);
  if (!parsed.ok()) return parsed.error();
  const base::json::Value& doc = *parsed;
  Marker marker;
  if (doc.is_null()) return marker;
  if (!doc.is_object())
    return base::Errorf("json: cannot unmarshal {} into Go value of type secretstore.marker", KindName(doc));
  if (auto s = ReadText(doc, "backend", marker.backend); !s.ok()) return s.error();
  if (auto s = ReadText(doc, "note", marker.note); !s.ok()) return s.error();
  if (auto it = doc.find("secrets"); it != doc.end() && !it->is_null()) {
    if (!it->is_array())
      return base::Errorf("json: cannot unmarshal {} into Go struct field marker.secrets of type []string",
                          KindName(*it));
    for (const auto& name : *it) {
      if (!name.is_string())
        return base::Errorf("json: cannot unmarshal {} into Go struct field marker.secrets of type string",
                            KindName(name));
      marker.secrets.push_back(name.get<std::string>());
    }
  }
  return marker;
}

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
