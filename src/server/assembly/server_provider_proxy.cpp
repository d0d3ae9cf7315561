// The loopback credential proxy in the server: started once the agent layer exists, unless
// the environment turns it off, and published in the session manager's proxy slot so that
// agent launches get its URL and a capability token in place of the real key.
#include <cstdlib>
#include <memory>
#include <string>

#include "base/text.h"
#include "credproxy/server.h"
#include "engine/session_manager.h"
#include "logging/logger.h"
#include "server/assembly/server.h"

namespace rezaza::server {

namespace {

constexpr const char* kProviderProxyVariable = "REZAZA_PROVIDER_PROXY";

bool providerProxyTurnedOff() {
  const char* raw = std::getenv(kProviderProxyVariable);
  if (raw == nullptr) return false;
  const std::string word = base::AsciiLower(base::TrimSpace(raw));
  return word == "0" || word == "off" || word == "false" || word == "disabled";
}

}  // namespace

void Server::setupProviderProxy() {
  if (session_manager_ == nullptr) return;
  if (providerProxyTurnedOff()) {
    logging::Warning(
        "provider proxy disabled by REZAZA_PROVIDER_PROXY - agents receive provider API keys in their environment");
    return;
  }
  agents::SessionManager* sessions = session_manager_;
  auto started = credproxy::Start(
      [sessions](const base::ContextPtr& ctx, std::string_view session_id, credproxy::Kind kind) {
        return sessions->ResolveProviderUpstream(ctx, session_id, kind);
      },
      0);
  if (!started.ok()) {
    logging::Warning("provider proxy failed to start, agents will receive provider API keys in their environment: {}",
                     started.error().message());
    return;
  }
  provider_proxy_ = std::shared_ptr<credproxy::Server>(std::move(*started));
  sessions->SetProviderProxy(provider_proxy_);
  logging::Info("provider proxy listening on {}", provider_proxy_->BaseURL(credproxy::Kind::kAnthropic));
}

void Server::closeProviderProxy() {
  if (!provider_proxy_) return;
  if (auto st = provider_proxy_->Close(); !st.ok()) {
    logging::Warning("provider proxy: shutdown: {}", st.error().message());
  }
}

}  // namespace rezaza::server
