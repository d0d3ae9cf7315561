// Base64 in the four variants of Go's encoding/base64: StdEncoding, URLEncoding and their
// unpadded (Raw) forms.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace rezaza::base {

enum class Base64 {
  kStd,     // A-Z a-z 0-9 + /, padded with '='
  kUrl,     // A-Z a-z 0-9 - _, padded with '='
  kRawStd,  // the standard alphabet without padding
  kRawUrl,  // the URL alphabet without padding
};

std::string Base64Encode(std::string_view data, Base64 variant = Base64::kStd);

// Decodes as Go does: '\r' and '\n' are skipped anywhere; padded variants need the padding
// and unpadded ones refuse it; a character outside the alphabet, a bad padding or trailing
// data fail with "illegal base64 data at input byte N" (N the offending offset).
Result<std::string> Base64Decode(std::string_view text, Base64 variant = Base64::kStd);

}  // namespace rezaza::base
