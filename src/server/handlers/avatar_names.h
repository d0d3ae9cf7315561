// Display names for generated avatars, made from the prompt they were drawn from: the
// prompt's subject ("A cute robot cat" gives "Robot Cat") after an adjective picked by a hash
// of the prompt and the image's position, or an adjective and a noun without a subject.
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace rezaza::server::handlers {

// The name of the image at `position` (from 0) generated from `prompt`.
std::string generateAvatarName(std::string_view prompt, int position);

// The subject of `prompt`: its first word (or first two when the first is shorter than six
// bytes) capitalised, once leading and trailing filler words are removed; empty without one.
std::string extractSubject(std::string_view prompt);

}  // namespace rezaza::server::handlers
