// The browser routes: listing, preview, download and raw files.
#include "server/handlers/file_browser_handler.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/files.h"
#include "base/os_error.h"
#include "base/text.h"
#include "database/project.h"
#include "database/repository.h"
#include "platform/http/file_sender.h"
#include "server/handlers/file_browser_internal.h"
#include "server/handlers/replies.h"

namespace rezaza::server::handlers {
namespace {

using Json = base::json::Value;
namespace fb = filebrowser;

// The three limits are inclusive. The messages in HandleReadFile spell them out as 12, 50 and 3
// MB, so a change here needs the same change there.
constexpr std::uint64_t kMaxImagePreviewBytes = 12u << 20;
constexpr std::uint64_t kMaxAudioPreviewBytes = 50u << 20;
constexpr std::uint64_t kMaxTextPreviewBytes = 3u << 20;
// Used when the maxLines query gives no number. A number of zero or less is kept and turns the cut
// off in cutLines.
constexpr long long kDefaultMaxLines = 500;

// `ext` holds the dot and is in lower case, because lookupType compares exactly and its callers
// pass a lowered extension.
struct TypeRow {
  std::string_view ext, type;
};

// The types HandleRawFile lets a browser show inline; any other extension is sent as an
// attachment. An SVG can carry script, so a row for it here would let a project file run script in
// the server's origin.
constexpr std::array<TypeRow, 18> kRawTypes = {{
    {".mp4", "video/mp4"},     {".m4v", "video/mp4"},    {".webm", "video/webm"}, {".mov", "video/quicktime"},
    {".ogv", "video/ogg"},     {".mp3", "audio/mpeg"},   {".wav", "audio/wav"},   {".ogg", "audio/ogg"},
    {".flac", "audio/flac"},   {".aac", "audio/aac"},    {".m4a", "audio/mp4"},   {".opus", "audio/opus"},
    {".vtt", "text/vtt; charset=utf-8"}, {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},     {".webp", "image/webp"},
}};
// Used for previews only, and wider than the image rows of kRawTypes: .svg, .ico and .bmp have a
// preview but are downloaded by the raw route.
constexpr std::array<TypeRow, 8> kImageTypes = {{
    {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
    {".svg", "image/svg+xml"}, {".webp", "image/webp"}, {".ico", "image/x-icon"}, {".bmp", "image/bmp"},
}};
constexpr std::array<TypeRow, 5> kVideoTypes = {{
    {".mp4", "video/mp4"}, {".m4v", "video/mp4"}, {".webm", "video/webm"}, {".mov", "video/quicktime"},
    {".ogv", "video/ogg"},
}};
constexpr std::array<TypeRow, 8> kAudioTypes = {{
    {".mp3", "audio/mpeg"}, {".wav", "audio/wav"}, {".ogg", "audio/ogg"}, {".flac", "audio/flac"},
    {".aac", "audio/aac"}, {".m4a", "audio/mp4"}, {".wma", "audio/x-ms-wma"}, {".opus", "audio/opus"},
}};

// The returned view points into the table's string literals, so it stays valid after the call.
template <std::size_t N>
std::optional<std::string_view> lookupType(const std::array<TypeRow, N>& table, std::string_view ext) {
  for (const TypeRow& r : table) {
    if (r.ext == ext) return r.type;
  }
  return std::nullopt;
}

std::string baseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Go's filepath.Dir.
std::string dirOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the cut so that "/a.mp4" gives "/" and not an empty path; "films/a.mp4"
  // gives "films".
  return base::CleanPath(path.substr(0, slash + 1));
}

// The whole-second UTC time, e.g. 2025-01-31T09:05:00Z.
std::string utcTime(time_t seconds) {
  // gmtime_r fills this local struct, where gmtime would use a static one that requests running at
  // once could overwrite.
  struct tm tm {};
  ::gmtime_r(&seconds, &tm);
  char buf[40];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

// The error answer of a path that could not be opened.
base::Status replyOpenFailure(platform::http::Ctx& c, const base::Error& err, std::string_view missing,
                              std::string_view failed) {
  // Tested first because a path that leaves the project is a bad request with its own message,
  // whatever the file system says about it.
  if (base::HasKind(err, fb::kContainmentKind)) return ReplyError(c, 400, err.message());
  if (base::IsNotExist(err)) return ReplyError(c, 404, missing);
  return ReplyError(c, 500, fmt::format("{}: {}", failed, err.message()));
}

// At most `limit` bytes of the open file `fd` from its start.
base::Result<std::string> readUpTo(int fd, std::string_view shown, std::uint64_t limit) {
  std::string out;
  std::array<char, 64 << 10> buf;
  while (out.size() < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), limit - out.size()));
    // The offset is the number of bytes gathered so far, so a short read simply continues where it
    // stopped, and the descriptor's own position is left alone for later use.
    const ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(out.size()));
    // A signal interrupted the call before any byte arrived, so the same offset is read again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::PathError("read", shown, errno);
    // The file ended before the limit; the caller gets the shorter text, not an error.
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

// The members every preview answer starts with.
Json previewHead(std::string_view path, std::string content, std::string_view language, long long size) {
  Json j = Json::object();
  j["path"] = std::string(path);
  j["content"] = std::move(content);
  j["language"] = std::string(language);
  // The size from the file's stat, not the length of `content`, which may be empty, cut or base64.
  j["size"] = size;
  return j;
}

// The first `max_lines` lines joined with "\n" when the text has more; else the text.
std::string cutLines(std::string text, long long max_lines) {
  if (max_lines <= 0) return text;
  std::size_t pos = 0;
  for (long long i = 0; i < max_lines; ++i) {
    // Round i finds the newline that ends line i + 1, and the text is cut at the last one found.
    // With "a\nb\nc" and two lines the newlines are at 1 and 3, leaving "a\nb"; with "a\nb" the
    // second search fails and the text is returned whole.
    pos = text.find('\n', i == 0 ? 0 : pos + 1);
    if (pos == std::string::npos) return text;
  }
  text.resize(pos);
  return text;
}

// A quoted-string form of a file name: quotes and backslashes escaped, control characters
// replaced, and for a name beyond ASCII also its RFC 5987 form.
std::string contentDisposition(std::string_view name) {
  std::string quoted;
  bool ascii = true;
  for (unsigned char ch : name) {
    if (ch == '"' || ch == '\\') {
      quoted.push_back('\\');
      quoted.push_back(static_cast<char>(ch));
    } else if (ch < 0x20 || ch == 0x7f) {
      // A carriage return or line feed copied into the value could end the header line, so control
      // characters become "_".
      quoted.push_back('_');
    } else {
      ascii = ascii && ch < 0x80;
      quoted.push_back(static_cast<char>(ch));
    }
  }
  std::string out = "attachment; filename=\"" + quoted + "\"";
  // Clients that know the extended form prefer it to the plain one. A name "é.txt" in UTF-8 adds
  // filename*=UTF-8''%C3%A9.txt.
  if (!ascii) {
    out += "; filename*=UTF-8''";
    for (unsigned char ch : name) {
      // isalnum depends on the locale and may accept bytes above 0x7f, which must be
      // percent-encoded here, hence the second test.
      const bool attr = std::isalnum(ch) != 0 && ch < 0x80;
      if (attr || std::string_view("!#$&+-.^_`|~").find(static_cast<char>(ch)) != std::string_view::npos) {
        out.push_back(static_cast<char>(ch));
      } else {
        out += fmt::format("%{:02X}", ch);
      }
    }
  }
  return out;
}

// The subtitle files next to a video: same stem, or the stem and ".<lang>", ending in .vtt.
Json findSubtitleTracks(const fb::ResolvedPath& video, std::string_view requested) {
  // Subtitles are an extra to the preview: when the folder cannot be opened, the empty array is
  // returned and the video is still answered.
  Json tracks = Json::array();
  const std::size_t slash = video.rel.rfind('/');
  const std::string folder_rel = slash == std::string::npos ? "" : video.rel.substr(0, slash);
  const std::string file = slash == std::string::npos ? video.rel : video.rel.substr(slash + 1);
  const std::size_t dot = file.rfind('.');
  const std::string stem = dot == std::string::npos ? file : file.substr(0, dot);
  auto folder = fb::openBelowRealRoot(video.real_root, folder_rel, /*folder=*/true);
  if (!folder) return tracks;
  // From here the directory stream owns the descriptor, and closedir closes both.
  DIR* dir = ::fdopendir(folder->Release());
  if (dir == nullptr) return tracks;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not fill in d_type, so the entry itself has to be asked. The link is
    // not followed, so a symlink does not count as a directory.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!is_dir) names.emplace_back(name);
  }
  ::closedir(dir);
  // readdir promises no order; sorting keeps the tracks in the same order from one request to the
  // next.
  std::sort(names.begin(), names.end());
  // Built from the path as the client sent it, so that a track's path has the same form and can be
  // sent back as a `path` query.
  const std::string video_dir = dirOf(requested);
  for (const std::string& name : names) {
    const std::size_t d = name.rfind('.');
    // The extension may be in any case, but the stem compared below must match the video's
    // exactly.
    if (d == std::string::npos || base::AsciiLower(name.substr(d)) != ".vtt") continue;
    const std::string own_stem = name.substr(0, d);
    // For the stem "film", "film.vtt" is labelled "Subtitles", "film.en.vtt" gets the label and
    // lang "en", and "film2.vtt" is skipped because the stem must be followed by a dot.
    if (own_stem != stem && !own_stem.starts_with(stem + ".")) continue;
    std::string rest = own_stem.substr(stem.size());
    if (rest.starts_with('.')) rest.erase(0, 1);
    Json t = Json::object();
    t["path"] = base::JoinPath(video_dir, name);
    t["label"] = rest.empty() ? std::string("Subtitles") : rest;
    if (!rest.empty()) t["lang"] = rest;
    tracks.push_back(std::move(t));
  }
  return tracks;
}

// The file of a read, download or raw request, opened; nullopt when the answer is written.
std::optional<fb::OpenedPath> openRequestedFile(platform::http::Ctx& c, const std::string& root,
                                                const std::string& path, base::Status* answered) {
  if (path.empty()) {
    *answered = ReplyError(c, 400, "path query parameter is required");
    return std::nullopt;
  }
  auto opened = fb::openProjectPath(root, path);
  if (!opened) {
    *answered = replyOpenFailure(c, opened.error(), "File not found", "Failed to stat file");
    return std::nullopt;
  }
  // The type checks use the stat that came with the opened path, so the name is not looked up a
  // second time.
  if (S_ISDIR(opened->st.st_mode)) {
    *answered = ReplyError(c, 400, "Path is a directory, not a file");
    return std::nullopt;
  }
  // A FIFO, socket or device would block the request or never end.
  if (!S_ISREG(opened->st.st_mode)) {
    *answered = ReplyError(c, 400, "Path is not a regular file");
    return std::nullopt;
  }
  // Ownership of the descriptor passes to the caller together with the stat and the resolved path.
  return std::move(*opened);
}

}  // namespace

// Lists one folder, directories first, without descending. An empty path is passed on as it is,
// where the file routes refuse it.
base::Status FileBrowserHandler::HandleListFiles(platform::http::Ctx& c) {
  auto project = repo_.GetProject(c.Param("id"));
  if (!project) return ReplyError(c, 404, "Project not found");
  const std::string path = c.Query("path");
  auto opened = fb::openProjectPath(project->Path, path);
  if (!opened) return replyOpenFailure(c, opened.error(), "Path not found", "Failed to stat path");
  if (!S_ISDIR(opened->st.st_mode)) return ReplyError(c, 400, "Path is not a directory");
  DIR* dir = ::fdopendir(opened->fd.Release());
  if (dir == nullptr) {
    return ReplyError(c, 500, "Failed to read directory: " + base::PathError("readdir", opened->where.path, errno).message());
  }
  // `key` is the lower-cased name, worked out once per entry so that the sort need not lower it at
  // each comparison.
  struct Item {
    std::string name, key;
    struct stat st;
  };
  std::vector<Item> dirs, files;
  while (true) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // must be cleared before each call.
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) {
        // Saved first because closedir may change errno before the message is made.
        const int err = errno;
        ::closedir(dir);
        return ReplyError(c, 500, "Failed to read directory: " + base::PathError("readdir", opened->where.path, err).message());
      }
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    Item item{.name = std::string(name), .key = base::AsciiLower(name), .st = {}};
    // An entry removed since readdir named it is left out instead of failing the list. Links are
    // not followed, so a symlink to a folder appears as a "file" with the link's own size and
    // time.
    if (::fstatat(::dirfd(dir), e->d_name, &item.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool is_dir = S_ISDIR(item.st.st_mode);
    // Only directories are hidden by name; a plain file with the same name is still listed.
    if (is_dir && fb::isSkippedDirName(name)) continue;
    (is_dir ? dirs : files).push_back(std::move(item));
  }
  ::closedir(dir);
  // The second comparison gives names that differ only in case a fixed order: "README" and
  // "Readme" share a key, and "README" comes first by its bytes.
  auto by_key = [](const Item& a, const Item& b) { return a.key != b.key ? a.key < b.key : a.name < b.name; };
  std::sort(dirs.begin(), dirs.end(), by_key);
  std::sort(files.begin(), files.end(), by_key);
  // Starts as JSON null, which the first push_back turns into an array. A folder with nothing to
  // show therefore answers "entries": null, and clients must accept that.
  Json entries = nullptr;
  for (const auto* group : {&dirs, &files}) {
    for (const Item& item : *group) {
      Json e = Json::object();
      e["name"] = item.name;
      e["type"] = group == &dirs ? "dir" : "file";
      e["size"] = static_cast<long long>(item.st.st_size);
      e["modified"] = utcTime(item.st.st_mtim.tv_sec);
      entries.push_back(std::move(e));
    }
  }
  Json body = Json::object();
  body["path"] = path;
  body["entries"] = std::move(entries);
  return ReplyJSON(c, 200, body);
}

// Picks the preview by extension, trying image, video and audio in turn and treating the rest as
// text. A file that is too large or binary is still answered with 200, an empty content and
// `binary` true; errors are kept for files that cannot be opened or read.
base::Status FileBrowserHandler::HandleReadFile(platform::http::Ctx& c) {
  auto project = repo_.GetProject(c.Param("id"));
  if (!project) return ReplyError(c, 404, "Project not found");
  const std::string path = c.Query("path");
  const long long max_lines = fb::parseGoInt(c.Query("maxLines")).value_or(kDefaultMaxLines);
  base::Status answered;
  auto file = openRequestedFile(c, project->Path, path, &answered);
  if (!file) return answered;
  const std::string ext = fb::lowerExtension(file->where.path);
  const long long size = static_cast<long long>(file->st.st_size);
  // A negative size is raised to zero first, since the cast would turn it into a huge number.
  const std::uint64_t stat_size = static_cast<std::uint64_t>(std::max<long long>(size, 0));
  // Reads at most `limit` + 1 bytes, so a file that grew after its stat is still caught.
  auto read = [&](std::uint64_t limit) { return readUpTo(file->fd.get(), file->where.path, limit + 1); };
  auto read_failed = [&](const base::Error& err) { return ReplyError(c, 500, "Failed to read file: " + err.message()); };

  if (auto mime = lookupType(kImageTypes, ext)) {
    std::optional<std::string> data;
    // The stat size spares reading a file already known to be too large, and the count after the
    // read catches one that has grown since. A file of exactly 12582912 bytes is shown; one byte
    // more leaves `data` unset and gives the "too large" answer.
    if (stat_size <= kMaxImagePreviewBytes) {
      auto bytes = read(kMaxImagePreviewBytes);
      if (!bytes) return read_failed(bytes.error());
      if (bytes->size() <= kMaxImagePreviewBytes) data = std::move(*bytes);
    }
    if (!data) {
      Json j = previewHead(path, "", "image", size);
      j["binary"] = true;
      j["image"] = false;
      j["tooLarge"] = true;
      j["message"] = "Image too large for preview (max 12 MB)";
      return ReplyJSON(c, 200, j);
    }
    const bool svg = ext == ".svg";
    // An SVG goes out as its own text, the other types as a data URL. Base64 makes four bytes of
    // three, so a 12 MB image becomes 16 MB of content.
    Json j = svg ? previewHead(path, std::move(*data), "svg", size)
                 : previewHead(path, fmt::format("data:{};base64,{}", *mime, base::Base64Encode(*data)), "image", size);
    j["binary"] = false;
    j["image"] = true;
    j["mimeType"] = std::string(*mime);
    return ReplyJSON(c, 200, j);
  }
  if (auto mime = lookupType(kVideoTypes, ext)) {
    // The video's bytes are not read, so no size limit applies; the answer carries only its type
    // and the subtitle tracks beside it.
    Json j = previewHead(path, "", "video", size);
    j["binary"] = false;
    j["video"] = true;
    j["mimeType"] = std::string(*mime);
    j["subtitles"] = findSubtitleTracks(file->where, path);
    return ReplyJSON(c, 200, j);
  }
  if (auto mime = lookupType(kAudioTypes, ext)) {
    std::optional<std::string> data;
    // Same double check as for images. At the limit the base64 text is about 67 MB and is built
    // while the raw bytes are still held, so raising the limit costs memory for each request.
    if (stat_size <= kMaxAudioPreviewBytes) {
      auto bytes = read(kMaxAudioPreviewBytes);
      if (!bytes) return read_failed(bytes.error());
      if (bytes->size() <= kMaxAudioPreviewBytes) data = std::move(*bytes);
    }
    if (!data) {
      Json j = previewHead(path, "", "audio", size);
      j["binary"] = true;
      j["audio"] = false;
      j["tooLarge"] = true;
      j["message"] = "Audio file too large for playback (max 50 MB)";
      return ReplyJSON(c, 200, j);
    }
    Json j = previewHead(path, fmt::format("data:{};base64,{}", *mime, base::Base64Encode(*data)), "audio", size);
    j["binary"] = false;
    j["audio"] = true;
    j["mimeType"] = std::string(*mime);
    return ReplyJSON(c, 200, j);
  }
  const std::string language = fb::detectLanguage(file->where.path);
  std::optional<std::string> text;
  // The limit is on the whole file and comes before the line cut, so a 4 MB log is refused even
  // when maxLines asks for ten lines.
  if (stat_size <= kMaxTextPreviewBytes) {
    auto bytes = read(kMaxTextPreviewBytes);
    if (!bytes) return read_failed(bytes.error());
    if (bytes->size() <= kMaxTextPreviewBytes) text = std::move(*bytes);
  }
  if (!text) {
    Json j = previewHead(path, "", language, size);
    j["binary"] = true;
    j["tooLarge"] = true;
    j["message"] = "File too large for preview (max 3 MB)";
    return ReplyJSON(c, 200, j);
  }
  // Gets the text before cutLines shortens it. The answer has no `tooLarge`, which is how a client
  // tells the two `binary` cases apart.
  if (fb::isBinaryContent(*text)) {
    Json j = previewHead(path, "", language, size);
    j["binary"] = true;
    return ReplyJSON(c, 200, j);
  }
  Json j = previewHead(path, cutLines(std::move(*text), max_lines), language, size);
  j["binary"] = false;
  return ReplyJSON(c, 200, j);
}

base::Status FileBrowserHandler::HandleDownloadFile(platform::http::Ctx& c) {
  auto project = repo_.GetProject(c.Param("id"));
  if (!project) return ReplyError(c, 404, "Project not found");
  base::Status answered;
  auto file = openRequestedFile(c, project->Path, c.Query("path"), &answered);
  if (!file) return answered;
  const std::string name = baseName(file->where.path);
  c.Set("Content-Disposition", contentDisposition(name));
  // The open descriptor is handed over, so what is sent comes from the file that was checked even
  // if its name now leads elsewhere. The length is the one from the stat at opening.
  return platform::http::SendFile(c, std::move(file->fd), static_cast<std::uint64_t>(file->st.st_size), name);
}

base::Status FileBrowserHandler::HandleRawFile(platform::http::Ctx& c) {
  auto project = repo_.GetProject(c.Param("id"));
  if (!project) return ReplyError(c, 404, "Project not found");
  base::Status answered;
  auto file = openRequestedFile(c, project->Path, c.Query("path"), &answered);
  if (!file) return answered;
  const std::string name = baseName(file->where.path);
  // Keeps the browser to the declared type; otherwise it might guess one from the bytes and treat
  // a plain file as a page.
  c.Set("X-Content-Type-Options", "nosniff");
  // The browser may keep a copy but must ask again before using it, so an edited file is not shown
  // stale; shared caches may not store it.
  c.Set("Cache-Control", "private, no-cache");
  // The extension decides between showing and saving: "clip.mp4" goes inline as video/mp4, while
  // "page.html" has no row and is offered as a download.
  if (auto type = lookupType(kRawTypes, fb::lowerExtension(name))) {
    c.Set("Content-Disposition", "inline");
    c.Set("Content-Type", *type);
  } else {
    c.Set("Content-Disposition", contentDisposition(name));
  }
  return platform::http::SendFile(c, std::move(file->fd), static_cast<std::uint64_t>(file->st.st_size), name);
}

}  // namespace rezaza::server::handlers
