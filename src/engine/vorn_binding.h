// What the session engine needs of the vorn team-platform connector: binding a new session
// to a connection, the hint sentence in a session's system prompt, whether a connector's
// legacy key stays out of the agent environment, and the proxy variables of a session's
// tool server. The connector installs an implementation with SetVornBinding; without one
// every step does nothing.
//
// Threads: implementations are called from any thread, never with a session-engine lock
// held.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace rezaza::server::agents {

class VornBinding {
 public:
  virtual ~VornBinding() = default;

  // Binds a newly created session to the requested connection; failures are logged by the
  // binding and never stop creation.
  virtual void BindAtCreate(const std::string& session_id, std::optional<std::int64_t> connection_id) = 0;
  // The prompt with the vorn hint appended when the connector is enabled for the session.
  virtual std::string WithHint(std::string prompt, const std::string& session_id) = 0;
  // True when the connector `slug`'s stored key must not reach the agent environment.
  virtual bool SkipLegacyEnv(std::string_view slug) = 0;
  // The vorn proxy variables of the session's tool server; empty without a proxy.
  virtual std::map<std::string, std::string> ProxyEnv(const std::string& session_id) = 0;
};

}  // namespace rezaza::server::agents
