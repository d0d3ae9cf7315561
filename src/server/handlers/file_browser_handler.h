// The project file browser under "/api/projects/:id/files": listing a project folder,
// previews (text with its language, images and audio as data URLs, video with its subtitle
// tracks), downloads and raw files with byte ranges for the UI's players, the file search
// and the symbol lookup. Every path is confined to the project folder; a checked path is
// opened without following links, so nothing outside the folder is read or sent.
//
// Threading: every handler runs on its request's thread, any number at once. The only
// shared state is the file-list cache, whose lock is never held while a list is made.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/result.h"
#include "platform/http/ctx.h"
#include "platform/http/router.h"

namespace rezaza::database {
class Repository;
}

namespace rezaza::server::handlers {

namespace filebrowser {
class FileListCache;
}

class FileBrowserHandler {
 public:
  explicit FileBrowserHandler(database::Repository& repo);
  ~FileBrowserHandler();

  base::Status HandleListFiles(platform::http::Ctx& c);
  base::Status HandleReadFile(platform::http::Ctx& c);
  base::Status HandleDownloadFile(platform::http::Ctx& c);
  base::Status HandleRawFile(platform::http::Ctx& c);
  base::Status HandleSearchFiles(platform::http::Ctx& c);
  base::Status HandleFindSymbol(platform::http::Ctx& c);

  // Replaces the clock that ages the cached file lists.
  void SetClockForTesting(std::function<std::chrono::steady_clock::time_point()> clock);

 private:
  database::Repository& repo_;
  std::unique_ptr<filebrowser::FileListCache> cache_;
};

// The four browser routes and the search and symbol routes, on the "/api" group.
void RegisterFileBrowser(platform::http::RouteGroup& api, FileBrowserHandler& handler);

}  // namespace rezaza::server::handlers
