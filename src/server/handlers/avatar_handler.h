// The "/api/avatars" routes: the avatar themes and avatars of the catalogue (listing,
// reading, renaming, disabling, deleting), serving an avatar's image file from the avatars
// folder of the agent configuration folder, generating avatar images from a prompt through
// the Hugging Face inference router with the user's Hugging Face connector key, and saving
// chosen generated images as avatars of a new or an existing theme.
//
// Files: an avatar's `image_path` is relative to `<claude_dir>/avatars`; only files below it
// are served, and only files of the folder `ai-generated` (where saved images go) are ever
// removed. Built-in themes cannot be deleted; their name and description stay as seeded.
//
// Threads: the handler keeps no state between requests; any number may run at once. A
// generate request makes its inference calls one after another (each bounded by
// kInferenceTimeout), on its own request thread and not tied to the caller's connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "connectors/crypto.h"
#include "platform/http/ctx.h"
#include "platform/http/router.h"

namespace rezaza::database {
class Repository;
}

namespace rezaza::server::handlers {

inline constexpr std::string_view kDefaultHFRouterURL = "https://router.huggingface.co";
inline constexpr std::string_view kAvatarModel = "black-forest-labs/FLUX.1-schnell";
inline constexpr std::string_view kHuggingFaceSlug = "huggingface";
inline constexpr std::chrono::seconds kInferenceTimeout{120};
// Most images one save request stores, and the most bytes a prompt or a name may hold.
inline constexpr std::size_t kMaxSavedImages = 16;
inline constexpr std::size_t kMaxAvatarPromptBytes = 4096;
inline constexpr std::size_t kMaxAvatarNameBytes = 256;

struct AvatarHandlerOptions {
  // Base URL of the inference router; "/hf-inference/models/<model>" follows it.
  std::string hf_router_url = std::string(kDefaultHFRouterURL);
  // The clock of the dated theme name; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
};

class AvatarHandler {
 public:
  AvatarHandler(database::Repository& repo, std::string claude_dir, AvatarHandlerOptions options = {});

  // The connector key that opens the stored Hugging Face key. Call before serving.
  void SetEncryptionKey(connectors::ConnectorKey key) { key_ = std::move(key); }

  base::Status HandleGetAvatarThemes(platform::http::Ctx& c);
  base::Status HandleGetAvatarTheme(platform::http::Ctx& c);
  base::Status HandleGetThemeAvatars(platform::http::Ctx& c);
  // 403 "cannot delete built-in themes". The records go first, then the image files, so a
  // failed delete leaves the theme whole.
  base::Status HandleDeleteAvatarTheme(platform::http::Ctx& c);
  base::Status HandleUpdateAvatarTheme(platform::http::Ctx& c);
  base::Status HandleDeleteAvatar(platform::http::Ctx& c);
  base::Status HandleUpdateAvatar(platform::http::Ctx& c);
  base::Status HandleGetAvatarByID(platform::http::Ctx& c);
  // The file's bytes with the Content-Type of their first bytes.
  base::Status HandleServeAvatarImage(platform::http::Ctx& c);
  // Body {"prompt", "count"?}: 200 {"images": [{"data", "mimeType"}], "count", "prompt"}.
  // Only a failure of the first image fails the request (500 with "details").
  base::Status HandleGenerateAIAvatar(platform::http::Ctx& c);
  // Body {"theme_name"?, "theme_id"?, "images", "names"?, "prompt"?}. Stores each image that
  // is a real PNG, JPEG or WebP; 400 "no image could be saved" (with "details", the reason
  // per image) when none could be, and a theme made by this request is then removed.
  base::Status HandleSaveAIAvatars(platform::http::Ctx& c);

 private:
  std::string avatarsDir() const;
  void removeImageFile(const std::string& image_path);

  database::Repository& repo_;
  const std::string claude_dir_;
  const AvatarHandlerOptions options_;
  connectors::ConnectorKey key_ = connectors::ConnectorKey::Unavailable(base::Error("connector key not set"));
};

std::unique_ptr<AvatarHandler> NewAvatarHandler(database::Repository& repo, std::string claude_dir,
                                                AvatarHandlerOptions options = {});

// The eleven avatar routes on the "/api" group, "/avatars/themes" ahead of "/avatars/:id".
// `handler` must outlive the router.
void RegisterAvatar(platform::http::RouteGroup& api, AvatarHandler& handler);

// The image bytes of one inference call, or "HF API returned status %d: %s", "failed to call
// HF API: ...", or the image check's error for a 200 that carries no image. Reads at most
// kMaxAvatarImageBytes of the answer.
base::Result<std::string> callHFInferenceAPI(std::string_view router_url, std::string_view token,
                                             std::string_view model, std::string_view prompt);

}  // namespace rezaza::server::handlers
