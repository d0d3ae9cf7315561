// How the scan reads configuration files and writes the texts it hashes. Internal to the
// folder-trust component and its tests; includes the full JSON header, so only the scan's
// own source files include it. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/result.h"

namespace rezaza::workspacetrust::internal {

enum class FileShape {
  kBlank,       // nothing but white space: the file contributes nothing
  kObject,      // a JSON object (the literal null reads as an object without keys)
  kUnparsable,  // anything else
};

struct DecodedFile {
  FileShape shape = FileShape::kBlank;
  base::json::Value object;  // with kObject; numbers are held as their literal text
};

// Reads the first JSON value of a configuration file; text after it is not looked at, so
// an object followed by stray text reads as that object.
DecodedFile decodeConfigFile(std::string_view bytes);

// The text every hashed value and every shown value is written as: compact, object keys in
// ascending byte order at every level, <, > and & as \u003c, \u003e and \u0026, numbers
// exactly as the file wrote them. Stored fingerprints depend on this form: it must not
// change.
base::Result<std::string> encodeSorted(const base::json::Value& v);
// The same, falling back to the value's plain text when it cannot be encoded.
std::string compactText(const base::json::Value& v);

// null, false, "", [] and {}: a tracked key holding one of these counts as absent.
bool isEmptyValue(const base::json::Value& v);

}  // namespace rezaza::workspacetrust::internal
