// The web UI from the embedded asset tree: static files with content types, cache headers
// and byte ranges, and the single-page fallback that answers unknown UI paths with the
// application shell.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/ctx.h"

namespace rezaza::platform::http {

// Where files come from: by default the assets compiled into the program.
struct FileSource {
  std::function<std::optional<std::string_view>(std::string_view path)> lookup;
  std::function<bool(std::string_view path)> is_dir;
};
FileSource EmbeddedAssets();

struct StaticOptions {
  std::string root;                  // folder in the source, e.g. "frontend/.output/public"
  std::string index = "index.html";  // served for a folder
  // Served when the path names nothing, with `not_found_status`; empty: the request
  // passes on.
  std::string not_found;
  int not_found_status = 404;
  // Request paths (as sent) for which the handler passes on untouched.
  std::function<bool(std::string_view path)> skip;
  // The Cache-Control value for a request path; "" for none.
  std::function<std::string(std::string_view path)> cache_control;
  FileSource source = EmbeddedAssets();
};

// GET and HEAD only (other methods pass on). Answers a single "Range: bytes=..." with
// 206 and Content-Range, an unsatisfiable one with 416; with If-Range (the files have no
// validator it could match) the whole file.
Handler StaticFiles(StaticOptions options);

struct SpaOptions {
  std::string root;
  std::string index = "index.html";
  std::function<bool(std::string_view path)> skip;
  FileSource source = EmbeddedAssets();
};

// For a GET or HEAD of a path that names no file or folder, answers the index file as
// "text/html; charset=utf-8" (404 "404 Not Found" when the index is missing); a path that
// names something, another method, or a path with a NUL or ".." segment passes on.
Handler SpaFallback(SpaOptions options);

// "text/html; charset=utf-8", "application/javascript", ... by extension;
// "application/octet-stream" when unknown.
std::string_view ContentTypeFor(std::string_view path);

}  // namespace rezaza::platform::http
