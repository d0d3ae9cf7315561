// What the session engine needs of the vorn team-platform connector: binding a new session
// to a connection, whether a session uses vorn, the hint sentence in a session's system
// prompt, whether a connector's legacy key stays out of the agent environment, the proxy
// variables of a session's tool server and the sessions whose tools follow the connector.
// The session manager installs SessionVornBinding (session_vorn.h); SetVornBinding replaces it.
//
// Threads: implementations are called from any thread, never with a session-engine lock
// held.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rezaza::server::agents {

class VornBinding {
 public:
  virtual ~VornBinding() = default;

  // Binds a newly created session to the requested connection; failures are logged by the
  // binding and never stop creation.
  virtual void BindAtCreate(const std::string& session_id, std::optional<std::int64_t> connection_id) = 0;
  // Whether the session's agent gets the vorn tools (and so the hint).
  virtual bool Enabled(const std::string& session_id) = 0;
  // The prompt with the vorn hint appended when the connector is enabled for the session.
  virtual std::string WithHint(std::string prompt, const std::string& session_id) = 0;
  // True when the connector `slug`'s stored key must not reach the agent environment.
  virtual bool SkipLegacyEnv(std::string_view slug) = 0;
  // The vorn proxy variables of the session's tool server; empty without a proxy.
  virtual std::map<std::string, std::string> ProxyEnv(const std::string& session_id) = 0;
  // The ids of the sessions that have the vorn connector enabled; none without a connector
  // manager or when they cannot be read.
  virtual std::vector<std::string> VornSessionIDs() = 0;
};

}  // namespace rezaza::server::agents
