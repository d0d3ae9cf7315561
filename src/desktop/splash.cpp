/*
 * Fail and SetReady record how far the start-up got, and the handler built here reports that on
 * "/status" while serving the splash page's own files from the embedded assets. The handler shares
 * ownership of the state, so the state lives at least as long as the handler does.
 */
#include "desktop/splash.h"

#include <nlohmann/json.hpp>

#include "assets/assets.h"
#include "desktop/desktop_log.h"
#include "platform/http/static_files.h"

namespace rezaza::desktop {

namespace http = platform::http;

void StartupState::Fail(const base::Error& error) {
  {
    std::lock_guard lock(mu_);
    // An error with an empty message leaves err_ empty, so a later failure can still fill it.
    if (err_.empty()) err_ = error.message();
  }
  Logf("startup failed: {}", error.message());
}

void StartupState::SetReady() {
  std::lock_guard lock(mu_);
  ready_ = true;
}

std::pair<bool, std::string> StartupState::Snapshot() const {
  std::lock_guard lock(mu_);
  return {ready_, err_};
}

shell::AssetHandler SplashHandler(std::shared_ptr<const StartupState> state) {
  return [state = std::move(state)](const http::Request& req, http::Response& res) {
    if (req.raw_path == "/status") {
      auto [ready, err] = state->Snapshot();
      nlohmann::ordered_json body = {{"error", err}, {"ready", ready}};
      res.status = 200;
      res.headers.Set("Content-Type", "application/json");
      res.headers.Set("Cache-Control", "no-store");
      res.body = body.dump() + "\n";
      return;
    }
    std::string name = req.raw_path == "/" || req.raw_path.empty() ? "/index.html" : req.raw_path;
    std::optional<std::string_view> file;
    // The name keeps its leading slash, so "/a.css" looks up "splash/a.css"; one containing ".."
    // skips the lookup and ends in the 404.
    if (name.find("..") == std::string::npos) file = assets::Lookup("splash" + name);
    if (!file) {
      res.status = 404;
      res.headers.Set("Content-Type", "text/plain; charset=utf-8");
      res.body = "Not Found";
      return;
    }
    res.status = 200;
    res.headers.Set("Content-Type", http::ContentTypeFor(name));
    res.body = std::string(*file);
  };
}

}  // namespace rezaza::desktop
