// The "/api/refero" routes: outside design styles paged through and read (the styles
// service's JSON passed on byte for byte), and one style imported into a project folder as a
// markdown design-system document (by default "DESIGN.md"). The import writes only into the
// folder of a stored project or the working folder of a live session, never through a link
// and never outside that folder, and replaces a file only when asked to.
//
// Threads: any number of requests may run at once; the handler keeps no state between
// requests beyond its HTTP client.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time_value.h"
#include "platform/http/ctx.h"
#include "platform/http/router.h"
#include "platform/httpclient/client.h"

namespace rezaza::database {
class Repository;
}

namespace rezaza::server::handlers {

inline constexpr std::string_view kReferoAPIBase = "https://styles.refero.design/api";
inline constexpr std::string_view kReferoHomePage = "https://styles.refero.design";
inline constexpr std::chrono::seconds kReferoTimeout{30};
// The most of a styles-service body that is read; past it the answer is a read failure.
inline constexpr std::size_t kReferoMaxBodyBytes = 16 << 20;
// The raw colour tokens written as table rows.
inline constexpr std::size_t kReferoMaxRawTokens = 20;

struct ReferoColor {
  std::string name, hex;
};

// The style as the import reads it; `fullResult` is the JSON text of the value that was
// sent ("" when absent or null).
struct ReferoFullStyle {
  std::string id, url, siteName, colorScheme, northStar, industry;
  std::vector<ReferoColor> colors;
  std::vector<std::string> fonts;
  std::string fullResult;
};

struct ReferoStyleDetailResponse {
  ReferoFullStyle style;
};

// Reads the styles service's detail answer; fails when it is not JSON or a member has the
// wrong kind.
base::Result<ReferoStyleDetailResponse> ParseReferoStyleDetail(std::string_view body);

// The design-system document of `detail`, dated `now` (in its own zone), with the footer's
// link to `home_page`.
std::string generateDesignMD(const ReferoStyleDetailResponse& detail, const base::Time& now,
                             std::string_view home_page = kReferoHomePage);

struct ReferoOptions {
  std::string api_base = std::string(kReferoAPIBase);
  std::string home_page = std::string(kReferoHomePage);
  std::chrono::milliseconds timeout = kReferoTimeout;
  // Stored projects, whose folders an import may write into; null: none.
  database::Repository* repo = nullptr;
  // The working folders of the live sessions; null: none.
  std::function<std::vector<std::string>()> session_dirs;
  // The clock of the document's dates.
  std::function<base::Time()> now = [] { return base::Time::Now().Local(); };
};

class ReferoHandler {
 public:
  explicit ReferoHandler(ReferoOptions options);

  // GET /styles?page=N: one page of styles.
  base::Status HandleListStyles(platform::http::Ctx& c);
  // GET /styles/:id: one style's detail.
  base::Status HandleGetStyle(platform::http::Ctx& c);
  // POST /import?overwrite=true: {style_id, project_dir, filename} to a written document.
  base::Status HandleImportStyle(platform::http::Ctx& c);

 private:
  struct Fetched {
    enum class Failure { kNone, kTransport, kRead } failure = Failure::kNone;
    std::string error;  // the transport failure's reason
    int status = 0;
    std::string body;
  };
  Fetched fetch(const base::ContextPtr& ctx, const std::string& url);
  std::string styleURL(std::string_view id) const;
  bool knownFolder(const std::string& real_dir) const;

  const ReferoOptions options_;
  platform::httpclient::Client client_;
};

void RegisterRefero(platform::http::RouteGroup& api, ReferoHandler& handler);

}  // namespace rezaza::server::handlers
