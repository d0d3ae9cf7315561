/*
 * Serves the avatar catalogue over HTTP: themes and avatars are listed, read, changed and deleted
 * through the repository, and image files are read or removed below the avatars folder. A request
 * passes from the routes bound in RegisterAvatar to a handler, which parses the ID, checks any
 * body, calls the repository and turns the outcome into a JSON reply or the image bytes. Deletions
 * read the record first, because the row holds the image path, then delete the row and finally the
 * file. Stored image paths are not taken at face value: both removing and serving work from an
 * open descriptor of the avatars folder.
 */
#include "server/handlers/avatar_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <set>

#include "base/files.h"
#include "base/json_codec.h"
#include "base/os_error.h"
#include "database/avatar.h"
#include "database/repository.h"
#include "database/sql/sql_error.h"
#include "fileops/open_below.h"
#include "logging/logger.h"
#include "server/handlers/avatar_image.h"
#include "server/handlers/avatar_internal.h"
#include "server/handlers/replies.h"

namespace rezaza::server::handlers {
namespace {

namespace http = platform::http;
namespace json = base::json;

}  // namespace

namespace avatar_internal {

// Accepts the text only if the whole of it is a decimal number that fits in 64 bits. "12" gives 12
// and "-3" gives -3, while "", "12x", "+5", " 7" and a number too large give nullopt. The test on
// ptr is what refuses trailing characters, since from_chars stops at them without an error.
std::optional<std::int64_t> ParseID(std::string_view text) {
  std::int64_t id = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, id);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return id;
}

}  // namespace avatar_internal

namespace {

using avatar_internal::ParseID;


struct UpdateAvatarRequest {
  static constexpr std::string_view kJsonTypeName = "handlers.UpdateAvatarRequest";
  std::string Name;
};
void DecodeJson(json::ObjectDecoder& d, UpdateAvatarRequest& r) { d.Field("name", r.Name); }

// Disabled is optional so that a missing field differs from false. Name and Description have no
// such distinction: an empty one means no change, so neither can be cleared through this request.
struct UpdateThemeRequest {
  static constexpr std::string_view kJsonTypeName = "handlers.UpdateThemeRequest";
  std::string Name;
  std::string Description;
  std::optional<bool> Disabled;
};
void DecodeJson(json::ObjectDecoder& d, UpdateThemeRequest& r) {
  d.Field("name", r.Name).Field("description", r.Description).Field("disabled", r.Disabled);
}

// Two themes under the key "themes" give {"themes": [..., ...], "count": 2}. The array is set
// before the loop so that an empty list is sent as [] and not left out.
json::Value listOf(std::string_view key, const auto& items) {
  json::Value out = json::Value::object();
  out[std::string(key)] = json::Value::array();
  for (const auto& item : items) out[std::string(key)].push_back(item);
  out["count"] = items.size();
  return out;
}

}  // namespace

AvatarHandler::AvatarHandler(database::Repository& repo, std::string claude_dir, AvatarHandlerOptions options)
    : repo_(repo), claude_dir_(std::move(claude_dir)), options_(std::move(options)) {}

std::unique_ptr<AvatarHandler> NewAvatarHandler(database::Repository& repo, std::string claude_dir,
                                                AvatarHandlerOptions options) {
  return std::make_unique<AvatarHandler>(repo, std::move(claude_dir), std::move(options));
}

// The base that stored image paths are relative to; for example, "ai-generated/a.png" is looked up
// below it.
std::string AvatarHandler::avatarsDir() const { return base::JoinPath(claude_dir_, "avatars"); }

// Only a plain file name directly inside the generated-images folder is ever removed, so a
// stored path that climbs out ("../x", "ai-generated/../../x") or names a preset removes
// nothing.
void AvatarHandler::removeImageFile(const std::string& image_path) {
  // The slash is part of the prefix, so a sibling folder such as "ai-generated-old" does not
  // match.
  const std::string prefix = std::string(kAvatarGeneratedFolder) + "/";
  if (!image_path.starts_with(prefix)) return;
  const std::string name = image_path.substr(prefix.size());
  // "ai-generated/a.png" leaves "a.png", which passes. "ai-generated/sub/a.png" leaves a slash in
  // the name and is ignored without a log entry.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return;
  // This joined path is for messages; the removal itself goes through descriptors and the bare
  // name.
  const std::string shown = base::JoinPath(avatarsDir(), image_path);
  base::UniqueFd root(::open(avatarsDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) {
    // If the avatars folder does not exist there is no file to remove, so that case stays silent.
    // The same holds below for a missing generated folder and a missing file.
    if (errno != ENOENT) logging::Error("Failed to delete avatar image file {}: {}", shown, std::strerror(errno));
    return;
  }
  auto folder = fileops::OpenFolderBelow(root.get(), kAvatarGeneratedFolder, shown);
  if (!folder.ok()) {
    if (!base::IsNotExist(folder.error())) logging::Error("Failed to delete avatar image file {}: {}", shown, folder.error().message());
    return;
  }
  // The name is resolved relative to the opened folder. With flags 0, unlinkat removes a symbolic
  // link itself and not its target, and it does not remove directories.
  if (::unlinkat(folder->get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    logging::Error("Failed to delete avatar image file {}: {}", shown, std::strerror(errno));
  }
}

base::Status AvatarHandler::HandleGetAvatarThemes(http::Ctx& c) {
  auto themes = repo_.GetAvatarThemes();
  if (!themes.ok()) {
    logging::Error("Failed to get avatar themes: {}", themes.error().message());
    return ReplyError(c, 500, "failed to get avatar themes: " + themes.error().message());
  }
  return ReplyJSON(c, 200, listOf("themes", *themes));
}

base::Status AvatarHandler::HandleGetAvatarTheme(http::Ctx& c) {
  const auto id = ParseID(c.Param("id"));
  if (!id) return ReplyError(c, 400, "invalid theme ID");
  auto detail = repo_.GetAvatarTheme(*id);
  if (!detail.ok()) {
    // An ID without a row is the caller's mistake and gets a 404 with no log entry; other errors
    // are logged and answered with a 500.
    if (database::sql::IsNoRows(detail.error())) return ReplyError(c, 404, "theme not found");
    logging::Error("Failed to get avatar theme {}: {}", *id, detail.error().message());
    return ReplyError(c, 500, "failed to get avatar theme: " + detail.error().message());
  }
  return ReplyJSON(c, 200, json::Value(*detail));
}

base::Status AvatarHandler::HandleGetThemeAvatars(http::Ctx& c) {
  const auto id = ParseID(c.Param("id"));
  if (!id) return ReplyError(c, 400, "invalid theme ID");
  auto avatars = repo_.GetThemeAvatars(*id);
  if (!avatars.ok()) {
    logging::Error("Failed to get theme avatars for theme {}: {}", *id, avatars.error().message());
    return ReplyError(c, 500, "failed to get theme avatars: " + avatars.error().message());
  }
  return ReplyJSON(c, 200, listOf("avatars", *avatars));
}

base::Status AvatarHandler::HandleDeleteAvatarTheme(http::Ctx& c) {
  const auto id = ParseID(c.Param("id"));
  if (!id) return ReplyError(c, 400, "invalid theme ID");
  // Read before the delete, because the avatar rows and their image paths can no longer be looked
  // up once it succeeds.
  auto detail = repo_.GetAvatarTheme(*id);
  if (!detail.ok()) return ReplyError(c, 404, "theme not found");
  if (detail->Theme.IsBuiltin) return ReplyError(c, 403, "cannot delete built-in themes");
  // Records first: a failed delete must not leave a theme whose images are gone.
  const base::Status deleted = repo_.DeleteAvatarTheme(*id);
  // After a failure only the files of avatars whose rows did go are removed.
  std::set<std::int64_t> kept;
  if (!deleted.ok()) {
    auto left = repo_.GetThemeAvatars(*id);
    // If avatars 1, 2 and 3 existed and 3 is still there after the failure, kept is {3} and the
    // files of 1 and 2 go. If the reread fails too, the earlier list is used, so kept holds each
    // avatar and no file is removed.
    for (const database::Avatar& a : left.ok() ? *left : detail->Avatars) kept.insert(a.ID);
  }
  for (const database::Avatar& a : detail->Avatars) {
    // Avatars of another type are skipped, as their images were not stored by the save request.
    if (a.Type == database::kAvatarTypeAIGenerated && !a.ImagePath.empty() && !kept.contains(a.ID)) {
      removeImageFile(a.ImagePath);
    }
  }
  // The failure is reported only after the file cleanup, so files of rows that did go are not left
  // behind.
  if (!deleted.ok()) {
    logging::Error("Failed to delete avatar theme {}: {}", *id, deleted.error().message());
    return ReplyError(c, 500, "failed to delete theme: " + deleted.error().message());
  }
  return ReplyJSON(c, 200, json::Value{{"success", true}});
}

// Handles two separate changes in one request: the disabled flag, which works for any theme, and
// the name and description, which apply only to themes that are not built in. They are separate
// repository calls, so the flag may already be stored when the second one fails.
base::Status AvatarHandler::HandleUpdateAvatarTheme(http::Ctx& c) {
  const auto id = ParseID(c.Param("id"));
  if (!id) return ReplyError(c, 400, "invalid theme ID");
  auto in = json::DecodeText<UpdateThemeRequest>(c.Body());
  if (!in.ok()) return ReplyError(c, 400, "invalid request body");
  // The limits count bytes, not characters: 256 for the name and 4096 for the description, which
  // shares the prompt's limit.
  if (in->Name.size() > kMaxAvatarNameBytes || in->Description.size() > kMaxAvatarPromptBytes) {
    return ReplyError(c, 400, "name or description too long");
  }
  auto detail = repo_.GetAvatarTheme(*id);
  if (!detail.ok()) return ReplyError(c, 404, "theme not found");
  database::AvatarTheme theme = detail->Theme;
  if (in->Disabled) {
    if (base::Status st = repo_.SetAvatarThemeDisabled(*id, *in->Disabled); !st.ok()) {
      logging::Error("Failed to toggle avatar theme {} disabled state: {}", *id, st.error().message());
      return ReplyError(c, 500, "failed to update theme: " + st.error().message());
    }
    // Keeps the local copy in step, both for the UpdateAvatarTheme call below and for the reply if
    // the final reread fails.
    theme.Disabled = *in->Disabled;
  }
  // For a built-in theme a sent name or description is ignored without an error, and the reply is
  // still a success carrying the stored values.
  if (!theme.IsBuiltin) {
    if (!in->Name.empty()) theme.Name = in->Name;
    if (!in->Description.empty()) theme.Description = in->Description;
    if (base::Status st = repo_.UpdateAvatarTheme(theme); !st.ok()) {
      logging::Error("Failed to update avatar theme {}: {}", *id, st.error().message());
      return ReplyError(c, 500, "failed to update theme: " + st.error().message());
    }
  }
  // The stored record, with the update time the store gave it.
  if (auto stored = repo_.GetAvatarTheme(*id); stored.ok()) theme = stored->Theme;
  return ReplyJSON(c, 200, json::Value{{"success", true}, {"theme", theme}});
}

base::Status AvatarHandler::HandleDeleteAvatar(http::Ctx& c) {
  const auto id = ParseID(c.Param("id"));
  if (!id) return ReplyError(c, 400, "invalid avatar ID");
  // Read first because the type and image path are needed after the row is gone. Any error here,
  // not just a missing row, is answered with a 404.
  auto avatar = repo_.GetAvatarByID(*id);
  if (!avatar.ok()) {
    logging::Error("Failed to get avatar {}: {}", *id, avatar.error().message());
    return ReplyError(c, 404, "avatar not found");
  }
  // The row goes before the file, so a failed delete leaves an avatar that still has its image.
  if (base::Status st = repo_.DeleteAvatar(*id); !st.ok()) {
    logging::Error("Failed to delete avatar {}: {}", *id, st.error().message());
    return ReplyError(c, 500, "failed to delete avatar: " + st.error().message());
  }
  // removeImageFile returns nothing, so a file that cannot be removed is logged and the reply is
  // still a success.
  if (avatar->Type == database::kAvatarTypeAIGenerated && !avatar->ImagePath.empty()) {
    removeImageFile(avatar->ImagePath);
  }
  return ReplyJSON(c, 200, json::Value{{"success", true}});
}

base::Status AvatarHandler::HandleUpdateAvatar(http::Ctx& c) {
  const auto id = ParseID(c.Param("id"));
  if (!id) return ReplyError(c, 400, "invalid avatar ID");
  auto in = json::DecodeText<UpdateAvatarRequest>(c.Body());
  if (!in.ok()) return ReplyError(c, 400, "invalid request body");
  // Unlike the theme update, where an empty name means no change, the name is the only thing to
  // change here and so is required.
  if (in->Name.empty()) return ReplyError(c, 400, "name is required");
  if (in->Name.size() > kMaxAvatarNameBytes) return ReplyError(c, 400, "name is too long");
  if (base::Status st = repo_.UpdateAvatar(*id, in->Name); !st.ok()) {
    logging::Error("Failed to update avatar {}: {}", *id, st.error().message());
    return ReplyError(c, 500, "failed to update avatar: " + st.error().message());
  }
  return ReplyJSON(c, 200, json::Value{{"success", true}, {"name", in->Name}});
}

base::Status AvatarHandler::HandleGetAvatarByID(http::Ctx& c) {
  const auto id = ParseID(c.Param("id"));
  if (!id) return ReplyError(c, 400, "invalid avatar ID");
  auto avatar = repo_.GetAvatarByID(*id);
  if (!avatar.ok()) {
    if (database::sql::IsNoRows(avatar.error())) return ReplyError(c, 404, "avatar not found");
    logging::Error("Failed to get avatar {}: {}", *id, avatar.error().message());
    return ReplyError(c, 500, "failed to get avatar: " + avatar.error().message());
  }
  return ReplyJSON(c, 200, json::Value(*avatar));
}

// Looks up the row, opens its file below the avatars folder, checks what was opened and sends the
// bytes. Problems with the stored path and a missing file both end in a 404, while a file that is
// too large or cannot be read gives a 500.
base::Status AvatarHandler::HandleServeAvatarImage(http::Ctx& c) {
  const auto id = ParseID(c.Param("id"));
  if (!id) return ReplyError(c, 400, "invalid avatar ID");
  auto avatar = repo_.GetAvatarByID(*id);
  if (!avatar.ok()) {
    if (database::sql::IsNoRows(avatar.error())) return ReplyError(c, 404, "avatar not found");
    logging::Error("Failed to get avatar {}: {}", *id, avatar.error().message());
    return ReplyError(c, 500, "failed to fetch avatar");
  }
  // An avatar may have no image; the empty path has to stop here, before it is joined and opened.
  if (avatar->ImagePath.empty()) return ReplyError(c, 404, "avatar image not available");
  const std::string shown = base::JoinPath(avatarsDir(), avatar->ImagePath);
  // The file is opened element by element below the avatars folder without following a
  // link, and ".." is refused, so no stored path reads a file outside it.
  base::UniqueFd root(::open(avatarsDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // O_NONBLOCK keeps the open from hanging if the path names a pipe with no writer; the regular
  // file test below then refuses it.
  base::Result<base::UniqueFd> fd = root ? fileops::OpenBelow(root.get(), avatar->ImagePath, O_RDONLY | O_NONBLOCK, shown)
                                         : base::Result<base::UniqueFd>(base::Error("avatars folder missing"));
  struct stat st {};
  // The checks run on the open descriptor, so they describe the same file that is read afterwards.
  // The order matters: fstat may use fd only once ok() has held, and st is filled only by a
  // successful fstat.
  if (!fd.ok() || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    logging::Error("Avatar image file not found: {}", shown);
    return ReplyError(c, 404, "avatar image file not found");
  }
  // Checked before reading, so an oversized file is not loaded into memory.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxAvatarImageBytes) {
    logging::Error("Failed to read avatar file: {}: {}", shown, "file too large");
    return ReplyError(c, 500, "failed to read avatar image");
  }
  auto data = base::ReadFd(fd->get(), shown);
  if (!data.ok()) {
    logging::Error("Failed to read avatar file: {}: {}", shown, data.error().message());
    return ReplyError(c, 500, "failed to read avatar image");
  }
  // The type comes from the bytes, not from the file name, and has to be worked out before they
  // are moved into the reply.
  const AvatarImageType type = SniffAvatarImage(*data);
  return c.Status(200).Send(std::move(*data), type.mime);
}

// Each lambda holds the handler by reference, so the handler must stay at the same address while
// the routes are in use. If "/avatars/:id" caught a request for "/avatars/themes", ParseID would
// refuse "themes" and the reply would be a 400.
void RegisterAvatar(http::RouteGroup& api, AvatarHandler& h) {
  api.Get("/avatars/themes", [&h](http::Ctx& c) { return h.HandleGetAvatarThemes(c); });
  api.Get("/avatars/themes/:id", [&h](http::Ctx& c) { return h.HandleGetAvatarTheme(c); });
  api.Get("/avatars/themes/:id/avatars", [&h](http::Ctx& c) { return h.HandleGetThemeAvatars(c); });
  api.Delete("/avatars/themes/:id", [&h](http::Ctx& c) { return h.HandleDeleteAvatarTheme(c); });
  api.Put("/avatars/themes/:id", [&h](http::Ctx& c) { return h.HandleUpdateAvatarTheme(c); });
  api.Delete("/avatars/:id", [&h](http::Ctx& c) { return h.HandleDeleteAvatar(c); });
  api.Put("/avatars/:id", [&h](http::Ctx& c) { return h.HandleUpdateAvatar(c); });
  api.Get("/avatars/:id", [&h](http::Ctx& c) { return h.HandleGetAvatarByID(c); });
  api.Get("/avatars/:id/image", [&h](http::Ctx& c) { return h.HandleServeAvatarImage(c); });
  api.Post("/avatars/generate-ai", [&h](http::Ctx& c) { return h.HandleGenerateAIAvatar(c); });
  // This route sets its own body limit because one request may carry up to 16 images, and base64
  // makes each about a third larger: 3 bytes become 4 characters.
  api.Post("/avatars/save-ai-generated", [&h](http::Ctx& c) { return h.HandleSaveAIAvatars(c); })
      .BodyLimit(kSaveBodyLimit);
}

}  // namespace rezaza::server::handlers
