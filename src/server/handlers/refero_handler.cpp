/*
 * Relays the list and detail requests to the remote styles service and turns one style into a
 * markdown file in a known folder. All three requests go through one capped download, whose
 * outcome is a transport failure, a read failure or an HTTP status, and one function maps the
 * failures to answers. An import checks its input, downloads, parses and renders the style, and
 * only then checks the folder and the file name; the write comes last, so a refused request leaves
 * the disk unchanged. Requests share the constant options and one HTTP client.
 */
#include "server/handlers/refero_handler.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "database/repository.h"
#include "server/handlers/file_browser_internal.h"
#include "server/handlers/replies.h"

namespace rezaza::server::handlers {

namespace http = platform::http;
namespace httpclient = platform::httpclient;
using RJson = nlohmann::json;

namespace {

constexpr std::string_view kDefaultDesignFile = "DESIGN.md";

// `text` as one path segment: every byte but the unreserved ones percent-encoded.
std::string escapeSegment(std::string_view text) {
  std::string out;
  // The bytes are taken as unsigned so that those from 0x80 up format as two hex digits: "é" in
  // UTF-8 becomes "%C3%A9", and "a/b" becomes "a%2Fb".
  for (unsigned char ch : text) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
        ch == '.' || ch == '_' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

// The path with its links resolved, or "" when it cannot be resolved.
std::string realPath(const std::string& path) {
  // With a null buffer realpath allocates the result, which has to be freed here after copying. It
  // fails for a path that does not exist, so "" also means "not there".
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return "";
  std::string out(real);
  std::free(real);
  return out;
}

// The read failure is tested first because a status, often 200, has already been stored by then.
// Status 0 means no response head arrived and gives 502 with the reason; any other status is
// passed on, so a remote 404 is answered as 404.
base::Status replyFetchFailure(http::Ctx& c, int status, std::string_view transport_prefix, std::string_view why,
                               bool read_failed) {
  if (read_failed) return ReplyError(c, 500, "Failed to read Refero response");
  if (status == 0) return ReplyError(c, 502, fmt::format("{}: {}", transport_prefix, why));
  return ReplyError(c, status, fmt::format("Refero API returned status {}", status));
}

}  // namespace

// The client takes its timeout from `options_`, not from the moved-from parameter; this relies on
// `options_` being declared before `client_`.
ReferoHandler::ReferoHandler(ReferoOptions options)
    : options_(std::move(options)), client_(httpclient::ClientOptions{.timeout = options_.timeout}) {}

// Streams the body so that the size cap applies while data arrives, and reports every outcome in
// the returned value.
ReferoHandler::Fetched ReferoHandler::fetch(const base::ContextPtr& ctx, const std::string& url) {
  Fetched out;
  bool too_big = false;
  httpclient::Request req{.method = "GET", .url = url};
  req.timeout = options_.timeout;
  auto res = client_.Stream(ctx, req,
                            {.on_response =
                                 [&](const httpclient::Response& head) {
                                   // Stored as soon as the head arrives, so that a later error can
                                   // be told from a connection that never answered.
                                   out.status = head.status;
                                   return base::OkStatus();
                                 },
                             .on_data = [&](std::string_view data) -> base::Status {
                               // Tested before appending, so the body never grows past the cap;
                               // exactly 16777216 bytes still pass. The flag marks this stop as
                               // our own, and it counts as a read failure with no reason text.
                               if (out.body.size() + data.size() > kReferoMaxBodyBytes) {
                                 too_big = true;
                                 return base::Error("body too large");
                               }
                               out.body.append(data);
                               return base::OkStatus();
                             }});
  if (too_big) {
    out.failure = Fetched::Failure::kRead;
  } else if (!res) {
    // A failure once the head arrived is a failure to read the body.
    out.failure = out.status == 0 ? Fetched::Failure::kTransport : Fetched::Failure::kRead;
    out.error = httpclient::TransportReason(res.error()).message();
  } else {
    out.status = res->status;
  }
  return out;
}

std::string ReferoHandler::styleURL(std::string_view id) const {
  return fmt::format("{}/styles/{}", options_.api_base, escapeSegment(id));
}

base::Status ReferoHandler::HandleListStyles(http::Ctx& c) {
  // A missing page, or one that does not parse, becomes 1. The URL is built from the parsed
  // number, so the caller's text never reaches it; zero and negative pages are sent on as they
  // are.
  const long long page = filebrowser::parseGoInt(c.Query("page")).value_or(1);
  Fetched f = fetch(c.Context(), fmt::format("{}/styles?page={}", options_.api_base, page));
  // Anything but 200 counts as a failure, other 2xx answers included.
  if (f.failure != Fetched::Failure::kNone || f.status != 200) {
    return replyFetchFailure(c, f.status, "Failed to fetch from Refero", f.error, f.failure == Fetched::Failure::kRead);
  }
  return c.Send(std::move(f.body), "application/json");
}

base::Status ReferoHandler::HandleGetStyle(http::Ctx& c) {
  std::string id(c.Param("id"));
  if (id.empty()) return ReplyError(c, 400, "Style ID is required");
  // The id is sent as one escaped path segment; dot segments would still climb.
  if (id == "." || id == "..") return ReplyError(c, 400, "invalid style id");
  Fetched f = fetch(c.Context(), styleURL(id));
  if (f.failure != Fetched::Failure::kNone || f.status != 200) {
    return replyFetchFailure(c, f.status, "Failed to fetch from Refero", f.error, f.failure == Fetched::Failure::kRead);
  }
  return c.Send(std::move(f.body), "application/json");
}

// `real_dir` must already be resolved and not empty. Only an exact match counts: with a project at
// /a/b, the folder /a/b/c is not known. If the projects cannot be read, the session folders are
// still tried.
bool ReferoHandler::knownFolder(const std::string& real_dir) const {
  if (options_.repo != nullptr) {
    if (auto projects = options_.repo->GetAllProjects(); projects.ok()) {
      for (const auto& p : *projects) {
        if (!p.Path.empty() && realPath(p.Path) == real_dir) return true;
      }
    }
  }
  if (options_.session_dirs) {
    for (const auto& dir : options_.session_dirs()) {
      if (!dir.empty() && realPath(dir) == real_dir) return true;
    }
  }
  return false;
}

base::Status ReferoHandler::HandleImportStyle(http::Ctx& c) {
  RJson body = RJson::parse(c.Body(), nullptr, /*allow_exceptions=*/false);
  // An absent or null member leaves `out` empty and passes; only a value of another kind makes the
  // body invalid.
  auto text = [&](std::string_view key, std::string& out) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  std::string style_id, project_dir, filename;
  if (body.is_discarded() || !body.is_object() || !text("style_id", style_id) || !text("project_dir", project_dir) ||
      !text("filename", filename)) {
    return ReplyError(c, 400, "Invalid request body");
  }
  if (style_id.empty() || project_dir.empty()) return ReplyError(c, 400, "style_id and project_dir are required");
  if (style_id == "." || style_id == "..") return ReplyError(c, 400, "invalid style id");

  Fetched f = fetch(c.Context(), styleURL(style_id));
  if (f.failure != Fetched::Failure::kNone || f.status != 200) {
    return replyFetchFailure(c, f.status, "Failed to fetch style from Refero", f.error,
                             f.failure == Fetched::Failure::kRead);
  }
  auto detail = ParseReferoStyleDetail(f.body);
  if (!detail.ok()) return ReplyError(c, 500, "Failed to parse Refero response");
  // Rendered before the disk is looked at, from a single reading of the clock.
  const std::string doc = generateDesignMD(*detail, options_.now(), options_.home_page);

  struct stat st {};
  // stat follows links, so `project_dir` may itself be a link to a folder; the resolved folder is
  // what gets compared and written to below.
  if (::stat(project_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return ReplyError(c, 400, "Project directory does not exist");
  }
  const std::string real_dir = realPath(project_dir);
  if (real_dir.empty() || !knownFolder(real_dir)) {
    return ReplyError(c, 403, "project_dir is not the folder of a known project or session");
  }
  const std::string name = filename.empty() ? std::string(kDefaultDesignFile) : filename;
  const std::string clean_dir = base::CleanPath(project_dir);
  const std::string target = base::JoinPath(clean_dir, name);
  // This first test looks at the path's text alone: an absolute name, the folder itself and a path
  // leading out of it are refused before any link is resolved.
  if (name.starts_with("/") || target == clean_dir || !filebrowser::pathWithin(clean_dir, target)) {
    return ReplyError(c, 400, "filename must stay inside the project folder");
  }
  // The folder the file lands in, with its links resolved, must still be inside.
  const std::string rel = target.substr(clean_dir.size() == 1 ? 1 : clean_dir.size() + 1);
  // For the folder /p and the name "docs/x.md", `rel` is "docs/x.md" and the parent is the
  // resolved /p/docs. If docs links to /etc, the parent is /etc and is refused. A parent that does
  // not exist resolves to "" and is refused too, so missing folders are not created.
  const std::string real_parent = realPath(base::JoinPath(real_dir, base::CleanPath(rel + "/..")));
  if (real_parent.empty() || !filebrowser::pathWithin(real_dir, real_parent)) {
    return ReplyError(c, 400, "filename must stay inside the project folder");
  }
  // Without a slash rfind gives npos, and npos + 1 is 0, so the whole of `rel` is taken as the
  // file name.
  const std::string real_target = base::JoinPath(real_parent, rel.substr(rel.rfind('/') + 1));
  // lstat looks at the entry itself, so a link is found even when its target is missing. Links are
  // refused before `overwrite` is read, so that option cannot force a write through one.
  if (::lstat(real_target.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return ReplyError(c, 400, "refusing to write DESIGN.md through a link");
    if (c.Query("overwrite") != "true") {
      return c.Status(409).JSON(nlohmann::ordered_json{{"error", "DESIGN.md already exists in this project"},
                                                       {"path", target},
                                                       {"exists", true},
                                                       {"message", "Use overwrite=true to replace the existing file"}});
    }
  }
  // Writes to the resolved path that was checked, while the answers show `target`, which follows
  // the caller's own spelling of the folder.
  if (auto w = base::WriteFileAtomic(real_target, doc, 0644); !w.ok()) {
    return ReplyError(c, 500, "Failed to write DESIGN.md: " + w.error().message());
  }
  return c.JSON(nlohmann::ordered_json{
      {"success", true},
      {"path", target},
      {"site_name", detail->style.siteName},
      {"message", fmt::format("Imported {} design system to {}", detail->style.siteName, name)}});
}

// The routes hold `h` by reference, so it must outlive the router.
void RegisterRefero(http::RouteGroup& api, ReferoHandler& h) {
  auto g = api.Group("/refero");
  g.Get("/styles", [&h](http::Ctx& c) { return h.HandleListStyles(c); });
  g.Get("/styles/:id", [&h](http::Ctx& c) { return h.HandleGetStyle(c); });
  g.Post("/import", [&h](http::Ctx& c) { return h.HandleImportStyle(c); });
}

}  // namespace rezaza::server::handlers
