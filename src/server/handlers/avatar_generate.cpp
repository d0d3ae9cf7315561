// Generating avatar images through the inference router, and saving chosen images as
// avatars of a theme.
#include <time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/context.h"
#include "base/files.h"
#include "base/json_codec.h"
#include "base/utf8.h"
#include "database/avatar.h"
#include "database/repository.h"
#include "logging/logger.h"
#include "platform/httpclient/client.h"
#include "server/handlers/avatar_handler.h"
#include "server/handlers/avatar_image.h"
#include "server/handlers/avatar_internal.h"
#include "server/handlers/avatar_names.h"
#include "server/handlers/replies.h"

namespace rezaza::server::handlers {
namespace {

namespace http = platform::http;
namespace json = base::json;
namespace httpclient = platform::httpclient;

// The single placeholder takes the user's prompt, so "red fox" becomes "avatar portrait, red fox,
// clean background, ...".
constexpr std::string_view kPromptTemplate =
    "avatar portrait, {}, clean background, centered face, high quality, digital art";
// Image 0 uses the plain prompt and image i takes entry i - 1, so this table needs at least
// kMaxGeneratedImages - 1 entries: three endings for four images. Raising the maximum without
// adding endings would read past the array.
constexpr std::array<std::string_view, 3> kVariationEndings = {
    ", vibrant colors, detailed", ", soft lighting, artistic style", ", bold style, creative interpretation"};
constexpr int kMaxGeneratedImages = 4;
constexpr std::string_view kDefaultThemeName = "AI Generated";
// The most bytes of an error answer quoted back in a failure text.
constexpr std::size_t kMaxErrorTextBytes = 4096;

struct GenerateRequest {
  static constexpr std::string_view kJsonTypeName = "handlers.GenerateAIAvatarRequest";
  std::string Prompt;
  std::optional<std::int64_t> Count;
};
void DecodeJson(json::ObjectDecoder& d, GenerateRequest& r) { d.Field("prompt", r.Prompt).Field("count", r.Count); }

// Images holds base64 text. Names is matched to Images by position and may be shorter. When
// ThemeID is present the images join that theme and ThemeName is not used for it.
struct SaveRequest {
  static constexpr std::string_view kJsonTypeName = "handlers.SaveAIAvatarsRequest";
  std::string ThemeName;
  std::optional<std::int64_t> ThemeID;
  std::vector<std::string> Images;
  std::vector<std::string> Names;
  std::string Prompt;
};
void DecodeJson(json::ObjectDecoder& d, SaveRequest& r) {
  d.Field("theme_name", r.ThemeName)
      .Field("theme_id", r.ThemeID)
      .Field("images", r.Images)
      .Field("names", r.Names)
      .Field("prompt", r.Prompt);
}

// `{"inputs": "<prompt>"}`, the prompt as a JSON string (bytes that are not UTF-8 become
// U+FFFD, which JSON can carry).
std::string inferenceBody(std::string_view prompt) {
  // The indent of -1 keeps the output on one line. The replace handler matters because the
  // library's default throws on invalid UTF-8, which would turn a bad prompt into an exception.
  const std::string quoted =
      nlohmann::json(std::string(prompt)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The quoting also escapes the prompt, so a "b" in it goes out as \"b\" and cannot end the
  // string early.
  return "{\"inputs\": " + quoted + "}";
}

// "Mar 7 09:05" in local time.
std::string datedSuffix(std::chrono::system_clock::time_point now) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t t = std::chrono::system_clock::to_time_t(now);
  struct tm local {};
  // localtime_r fills the caller's own struct, whereas localtime shares one static buffer between
  // requests running at the same time.
  localtime_r(&t, &local);
  // tm_mon counts from 0, so March is 2 and picks the third name. The modulo keeps the index
  // inside the table.
  return fmt::format("{} {} {:02d}:{:02d}", kMonths[static_cast<std::size_t>(local.tm_mon) % 12], local.tm_mday,
                     local.tm_hour, local.tm_min);
}

}  // namespace

base::Result<std::string> callHFInferenceAPI(std::string_view router_url, std::string_view token,
                                             std::string_view model, std::string_view prompt) {
  // A client of its own per call, with no tie to the incoming request's context: a caller
  // that goes away does not stop a generation already under way.
  httpclient::Client client(httpclient::ClientOptions{.timeout = kInferenceTimeout});
  // The model name goes into the path as it stands, so its own slash becomes a path separator.
  httpclient::Request req{.method = "POST",
                          .url = std::string(router_url) + "/hf-inference/models/" + std::string(model)};
  req.headers.Set("Authorization", "Bearer " + std::string(token));
  req.headers.Set("Content-Type", "application/json");
  req.body = inferenceBody(prompt);
  req.timeout = kInferenceTimeout;
  req.max_body = kMaxAvatarImageBytes;
  auto res = client.Do(base::Background(), req);
  if (!res.ok()) return base::Wrap(std::move(res).error(), "failed to call HF API");
  // Exactly 200 counts as success. Any other status, including the rest of the 2xx range, becomes
  // an error that quotes the start of the body.
  if (res->status != 200) {
    return base::Error(fmt::format("HF API returned status {}: {}", res->status,
                                   base::UTF8Prefix(res->body, kMaxErrorTextBytes)));
  }
  // A 200 does not prove that the body is an image, so it has to pass the same check that
  // HandleSaveAIAvatars applies to the images it receives.
  if (base::Status st = CheckAvatarImage(res->body); !st.ok()) {
    return base::Wrap(std::move(st).error(), "HF API returned no image");
  }
  // The body is a member of the result, not a local variable, so without the explicit move the
  // image bytes would be copied.
  return std::move(res->body);
}

// Checks the request, opens the stored connector key, then asks for the images one by one through
// callHFInferenceAPI. Nothing is written to disk or to the repository here; the client sends the
// images it wants to keep to HandleSaveAIAvatars.
base::Status AvatarHandler::HandleGenerateAIAvatar(http::Ctx& c) {
  auto in = json::DecodeText<GenerateRequest>(c.Body());
  if (!in.ok()) return ReplyError(c, 400, "invalid request body");
  if (in->Prompt.empty()) return ReplyError(c, 400, "prompt is required");
  if (in->Prompt.size() > kMaxAvatarPromptBytes) return ReplyError(c, 400, "prompt is too long");
  // A count outside 1 to 4 is neither refused nor clamped to the nearest bound, but replaced by
  // the maximum: 2 gives 2, while 0, 9 and a missing count give 4.
  const int count = in->Count && *in->Count >= 1 && *in->Count <= kMaxGeneratedImages ? static_cast<int>(*in->Count)
                                                                                      : kMaxGeneratedImages;

  auto conn = repo_.Connector.GetConnectionBySlug(kHuggingFaceSlug);
  // A failed lookup and an empty result get the same reply. The ok() test has to come first, since
  // the value may be read only on success.
  if (!conn.ok() || !*conn) {
    return ReplyJSON(c, 400,
                     json::Value{{"error", "Hugging Face connector not configured"},
                                 {"details", "Please connect your Hugging Face account in the Connectors page to use "
                                             "AI avatar generation."}});
  }
  // The key is optional and may also be present but empty; both mean there is nothing to decrypt.
  if (!(*conn)->APIKey || (*conn)->APIKey->empty()) {
    return ReplyError(c, 400, "No API key stored for Hugging Face connector");
  }
  // This needs the key given to SetEncryptionKey; until that call key_ holds the Unavailable
  // value. A failure is a 500 because the user did store a key, and its cause goes to the log but
  // not into the reply.
  auto token = key_.Decrypt(*(*conn)->APIKey);
  if (!token.ok()) {
    logging::Error("Failed to decrypt HF API key: {}", token.error().message());
    return ReplyError(c, 500, "Failed to decrypt API key");
  }

  // fmt::runtime moves the format check to run time, so a malformed template would throw here and
  // not fail the build. The prompt is an argument, so braces inside it stay plain text.
  const std::string base_prompt = fmt::format(fmt::runtime(kPromptTemplate), in->Prompt);
  json::Value images = json::Value::array();
  for (int i = 0; i < count; ++i) {
    // For i = 2 the ending is entry 1, the soft lighting one. The test for i == 0 also keeps the
    // index from becoming -1.
    const std::string prompt = i == 0 ? base_prompt : base_prompt + std::string(kVariationEndings[i - 1]);
    // The calls run in sequence with a timeout of 120 seconds each, so four slow ones can hold the
    // request for about 480 seconds.
    auto image = callHFInferenceAPI(options_.hf_router_url, *token, kAvatarModel, prompt);
    if (!image.ok()) {
      logging::Error("Failed to generate AI avatar {}: {}", i, image.error().message());
      // Without a first image there is nothing to return, so the request fails. A later failure
      // ends the loop but keeps what was made: if i = 2 fails, the reply is a 200 with two images.
      if (i == 0) {
        return ReplyJSON(c, 500, json::Value{{"error", "Failed to generate avatar image"},
                                             {"details", image.error().message()}});
      }
      break;
    }
    // JSON cannot carry raw bytes, hence base64, which is also the form HandleSaveAIAvatars
    // decodes.
    images.push_back(json::Value{{"data", base::Base64Encode(*image)}, {"mimeType", SniffAvatarImage(*image).mime}});
  }
  // Read before the array is moved into the reply, because its size cannot be relied on
  // afterwards. It may be lower than the requested count.
  const std::size_t generated = images.size();
  return ReplyJSON(c, 200, json::Value{{"images", std::move(images)}, {"count", generated}, {"prompt", in->Prompt}});
}

// Validates the whole request first, then makes the folder, finds or creates the theme, and stores
// the images one at a time as a file followed by a row. Images fail independently, so the request
// succeeds if at least one is stored.
base::Status AvatarHandler::HandleSaveAIAvatars(http::Ctx& c) {
  auto in = json::DecodeText<SaveRequest>(c.Body());
  if (!in.ok()) return ReplyError(c, 400, "invalid request body");
  if (in->Images.empty()) return ReplyError(c, 400, "at least one image is required");
  if (in->Images.size() > kMaxSavedImages) {
    return ReplyError(c, 400, fmt::format("too many images: at most {} per request", kMaxSavedImages));
  }
  if (in->Prompt.size() > kMaxAvatarPromptBytes) return ReplyError(c, 400, "prompt is too long");
  if (in->ThemeName.size() > kMaxAvatarNameBytes) return ReplyError(c, 400, "theme name is too long");
  for (const std::string& name : in->Names) {
    if (name.size() > kMaxAvatarNameBytes) return ReplyError(c, 400, "name is too long");
  }
  const std::string theme_name = in->ThemeName.empty() ? std::string(kDefaultThemeName) : in->ThemeName;

  const std::string folder = base::JoinPath(avatarsDir(), kAvatarGeneratedFolder);
  // The folder comes before the theme, so a failure here leaves no empty theme behind.
  if (base::Status st = base::MkdirAll(folder, 0755); !st.ok()) {
    logging::Error("Failed to create AI avatar directory: {}", st.error().message());
    return ReplyError(c, 500, "Failed to create avatar directory");
  }

  database::AvatarTheme theme;
  bool created_here = false;
  if (in->ThemeID) {
    auto detail = repo_.GetAvatarTheme(*in->ThemeID);
    if (!detail.ok()) return ReplyError(c, 404, "Theme not found");
    theme = detail->Theme;
  } else {
    // Later steps use theme.ID, so they rely on CreateAvatarTheme filling in the ID of the theme
    // passed to it.
    theme = {.Name = theme_name, .Description = "AI-generated avatars from prompt: " + in->Prompt};
    base::Status st = repo_.CreateAvatarTheme(theme);
    // Any failure gets one more try under a dated name, such as "AI Generated (Mar 7 09:05)",
    // which helps when the plain name is taken. The cause is not examined, and a second failure
    // ends the request.
    if (!st.ok()) {
      const auto now = options_.now ? options_.now() : std::chrono::system_clock::now();
      theme.Name = fmt::format("{} ({})", theme_name, datedSuffix(now));
      st = repo_.CreateAvatarTheme(theme);
    }
    if (!st.ok()) {
      logging::Error("Failed to create avatar theme: {}", st.error().message());
      return ReplyError(c, 500, "Failed to create avatar theme");
    }
    // Remembered so that the cleanup below deletes a theme made by this request but leaves one
    // chosen by ID alone.
    created_here = true;
  }

  std::vector<database::Avatar> stored;
  json::Value reasons = json::Value::array();
  // A failed image adds a reason and the loop goes on. The index in a reason is the zero-based
  // position in the request, not among the stored avatars.
  for (std::size_t i = 0; i < in->Images.size(); ++i) {
    auto data = base::Base64Decode(in->Images[i]);
    if (!data.ok()) {
      logging::Error("Failed to decode base64 image {}: {}", i, data.error().message());
      reasons.push_back(fmt::format("image {}: {}", i, data.error().message()));
      continue;
    }
    if (base::Status st = CheckAvatarImage(*data); !st.ok()) {
      logging::Error("Rejected avatar image {}: {}", i, st.error().message());
      reasons.push_back(fmt::format("image {}: {}", i, st.error().message()));
      continue;
    }
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The index keeps names apart within a request even if two clock readings are equal. The
    // extension comes from the image bytes, not from anything the client states.
    const std::string file_name = fmt::format("ai_avatar_{}_{}{}", nanos, i, SniffAvatarImage(*data).extension);
    const std::string path = base::JoinPath(folder, file_name);
    // The file is written before the row, so no row is created for an image that failed to reach
    // the disk. If the row then fails, the file is unlinked again.
    if (base::Status st = base::WriteFileAtomic(path, *data, 0644); !st.ok()) {
      logging::Error("Failed to save avatar image {}: {}", i, st.error().message());
      reasons.push_back(fmt::format("image {}: failed to save the file", i));
      continue;
    }
    // With names ["Ann", ""] and three images, image 0 is "Ann" while 1 and 2 get a name made from
    // the prompt and their index. ImagePath is relative and must start with the generated folder,
    // since removeImageFile ignores other paths.
    database::Avatar avatar{.ThemeID = theme.ID,
                            .Name = i < in->Names.size() && !in->Names[i].empty() ? in->Names[i]
                                                                                  : generateAvatarName(in->Prompt, static_cast<int>(i)),
                            .Type = std::string(database::kAvatarTypeAIGenerated),
                            .ImagePath = std::string(kAvatarGeneratedFolder) + "/" + file_name};
    if (base::Status st = repo_.CreateAvatar(avatar); !st.ok()) {
      logging::Error("Failed to create avatar record {}: {}", i, st.error().message());
      reasons.push_back(fmt::format("image {}: {}", i, st.error().message()));
      (void)::unlink(path.c_str());
      continue;
    }
    stored.push_back(std::move(avatar));
  }

  // The collected reasons reach the client only in this reply. After a partial success they are in
  // the log, and the count shows how many images were stored.
  if (stored.empty()) {
    if (created_here) {
      if (base::Status st = repo_.DeleteAvatarTheme(theme.ID); !st.ok()) {
        logging::Error("Failed to delete avatar theme {}: {}", theme.ID, st.error().message());
      }
    }
    return ReplyJSON(c, 400, json::Value{{"error", "no image could be saved"}, {"details", std::move(reasons)}});
  }
  // A theme that already has a representative avatar keeps it; otherwise the first stored image
  // becomes it. The result of the update is ignored, since the images are already stored by then.
  if (!theme.RepresentativeAvatarID) {
    theme.RepresentativeAvatarID = stored.front().ID;
    (void)repo_.UpdateAvatarTheme(theme);
  }
  // If the reread fails, the local copy is still good enough for the reply.
  if (auto fresh = repo_.GetAvatarTheme(theme.ID); fresh.ok()) theme = fresh->Theme;
  json::Value avatars = json::Value::array();
  for (const database::Avatar& a : stored) {
    // The stored row carries the creation time the store gave it.
    auto fresh = repo_.GetAvatarByID(a.ID);
    avatars.push_back(fresh.ok() ? *fresh : a);
  }
  return ReplyJSON(c, 200, json::Value{{"success", true}, {"theme", theme}, {"avatars", std::move(avatars)},
                                       {"count", stored.size()}});
}

}  // namespace rezaza::server::handlers
