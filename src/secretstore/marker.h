// The marker file `rezaza/secret_store.json`: which secrets live in the keychain.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace rezaza::secretstore {

// The fixed note written into every marker.
inline constexpr std::string_view kMarkerNote =
    "Rezaza keeps these secrets in the macOS login keychain (service \"Rezaza\"). Set "
    "REZAZA_SECRET_STORE=file to move them back to files. Do not delete this file while the "
    "items exist.";

struct Marker {
  static constexpr std::string_view kJsonTypeName = "secretstore.marker";

  std::string backend;               // "keychain" when written.
  std::vector<std::string> secrets;  // Sorted ascending when written.
  std::string note;                  // Left out when empty.
};

std::string MarkerPath(std::string_view claude_dir);

// The marker's JSON text: keys in the order backend, secrets, note; two-space indent; no
// trailing newline.
std::string EncodeMarker(const Marker& marker);
// Parses a marker text; fails on bad JSON or a member of the wrong kind.
base::Result<Marker> DecodeMarker(std::string_view text);

// The marker of `claude_dir`: empty when the file does not exist or its backend is not
// "keychain". Fails with "reading <path>: <cause>" or "parsing <path>: <cause>".
base::Result<std::optional<Marker>> ReadMarker(std::string_view claude_dir);

// Sorts the names, sets the backend to "keychain" and the fixed note, and replaces the
// marker atomically (a temporary file of mode 0600 beside it, then a rename), creating the
// folder with mode 0700.
base::Status WriteMarker(std::string_view claude_dir, Marker marker);

// Adds `name` to the marker (starting a new one when there is none); a name already listed
// leaves the file untouched.
base::Status RecordInMarker(std::string_view claude_dir, std::string_view name);

}  // namespace rezaza::secretstore
