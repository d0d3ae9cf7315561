#include "platform/http/static_files.h"

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/core.h>

#include "assets/assets.h"
#include "platform/http/byte_range.h"
#include "platform/http/status.h"

namespace rezaza::platform::http {

namespace {

std::string JoinAssetPath(std::string_view root, std::string_view rel) {
  std::string out(root);
  while (!out.empty() && out.back() == '/') out.pop_back();
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  if (rel.empty()) return out;
  if (!out.empty()) out.push_back('/');
  out.append(rel);
  return out;
}

// The decoded request path without leading slashes; nullopt when it is malformed or
// climbs out of the root.
std::optional<std::string> CleanRequestPath(std::string_view raw) {
  auto decoded = PercentDecode(raw, false);
  if (!decoded) return std::nullopt;
  std::string_view p = *decoded;
  std::size_t pos = 0;
  while (pos <= p.size()) {
    std::size_t slash = p.find('/', pos);
    std::string_view seg = p.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (seg == ".." || seg.find('\0') != std::string_view::npos) return std::nullopt;
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return std::string(p);
}

}  // namespace

FileSource EmbeddedAssets() {
  return FileSource{
      .lookup = [](std::string_view p) { return assets::Lookup(p); },
      .is_dir = [](std::string_view p) { return assets::IsDir(p); },
  };
}

std::string_view ContentTypeFor(std::string_view path) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr std::array<Type, 28> kTypes = {{
      {".html", "text/html; charset=utf-8"},      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},        {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".map", "application/json"},               {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},                  {".png", "image/png"},
      {".jpg", "image/jpeg"},                     {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                      {".webp", "image/webp"},
      {".ico", "image/x-icon"},                   {".avif", "image/avif"},
      {".woff", "font/woff"},                     {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},                       {".otf", "font/otf"},
      {".wasm", "application/wasm"},              {".pdf", "application/pdf"},
      {".mp3", "audio/mpeg"},                     {".wav", "audio/wav"},
      {".mp4", "video/mp4"},                      {".webm", "video/webm"},
  }};
  std::size_t dot = path.rfind('.');
  std::size_t slash = path.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(path.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& t : kTypes) {
    if (t.ext == ext) return t.type;
  }
  return "application/octet-stream";
}

Handler StaticFiles(StaticOptions options) {
  auto o = std::make_shared<StaticOptions>(std::move(options));
  return [o](Ctx& c) -> base::Status {
    if (c.Method() != "GET" && c.Method() != "HEAD") return c.Next();
    if (o->skip && o->skip(c.Path())) return c.Next();
    auto rel = CleanRequestPath(c.Path());
    if (!rel) return c.Next();
    std::string file = JoinAssetPath(o->root, *rel);
    std::optional<std::string_view> content;
    if (rel->empty() || rel->back() == '/' || o->source.is_dir(file)) {
      file = JoinAssetPath(file, o->index);
    }
    content = o->source.lookup(file);
    int status = kStatusOK;
    if (!content) {
      if (o->not_found.empty()) return c.Next();
      file = JoinAssetPath(o->root, o->not_found);
      content = o->source.lookup(file);
      if (!content) return c.Next();
      status = o->not_found_status;
    }
    if (o->cache_control) {
      if (std::string cc = o->cache_control(c.Path()); !cc.empty()) c.Set("Cache-Control", cc);
    }
    c.Set("Content-Type", ContentTypeFor(file));
    c.Set("Accept-Ranges", "bytes");
    // The files carry no validator (ETag, Last-Modified), so an If-Range can never hold:
    // the whole file is the answer then.
    std::string_view range_header = c.request().headers.Has("If-Range") ? std::string_view{} : c.Get("Range");
    ByteRange range;
    RangeResult rr = status == kStatusOK && !range_header.empty()
                         ? ParseRange(range_header, content->size(), &range)
                         : RangeResult::kNone;
    if (rr == RangeResult::kUnsatisfiable) {
      c.Set("Content-Range", fmt::format("bytes */{}", content->size()));
      c.Status(kStatusRangeNotSatisfiable);
      return c.SendString(std::string(StatusText(kStatusRangeNotSatisfiable)));
    }
    if (rr == RangeResult::kOne) {
      c.Status(kStatusPartialContent);
      c.Set("Content-Range", fmt::format("bytes {}-{}/{}", range.first, range.last, content->size()));
      c.response().body.assign(content->substr(range.first, range.last - range.first + 1));
      return base::OkStatus();
    }
    c.Status(status);
    c.response().body.assign(*content);
    return base::OkStatus();
  };
}

Handler SpaFallback(SpaOptions options) {
  auto o = std::make_shared<SpaOptions>(std::move(options));
  return [o](Ctx& c) -> base::Status {
    // Only a page load reads the shell: other methods and paths that are no clean path
    // (a NUL, a climb out of the root) go on, to 404 or 405.
    if (c.Method() != "GET" && c.Method() != "HEAD") return c.Next();
    if (!c.Path().starts_with('/')) return c.Next();
    if (o->skip && o->skip(c.Path())) return c.Next();
    auto rel = CleanRequestPath(c.Path());
    if (!rel) return c.Next();
    std::string file = JoinAssetPath(o->root, *rel);
    if (!o->source.lookup(file) && !o->source.is_dir(file)) {
      auto index = o->source.lookup(JoinAssetPath(o->root, o->index));
      if (!index) {
        c.Status(kStatusNotFound);
        return c.SendString("404 Not Found");
      }
      return c.Send(std::string(*index), "text/html; charset=utf-8");
    }
    return c.Next();
  };
}

}  // namespace rezaza::platform::http
