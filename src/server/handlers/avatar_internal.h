// Pieces shared by the files of the avatar handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "server/handlers/avatar_handler.h"
#include "server/handlers/avatar_image.h"

namespace rezaza::server::handlers {

// The body of a save: every image at its cap in base64, with room for names and prompt.
inline constexpr std::size_t kSaveBodyLimit = kMaxSavedImages * ((kMaxAvatarImageBytes + 2) / 3 * 4) + (std::size_t{1} << 20);

// The folder of the avatars folder that saved images go to; the only one files are removed from.
inline constexpr std::string_view kAvatarGeneratedFolder = "ai-generated";

namespace avatar_internal {

// A base-10 signed 64-bit id, the whole text; none for anything else.
std::optional<std::int64_t> ParseID(std::string_view text);

}  // namespace avatar_internal
}  // namespace rezaza::server::handlers
