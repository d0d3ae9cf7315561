// The loopback server of the control endpoints.

#include <utility>

#include "platform/http/listener.h"
#include "platform/http/server.h"
#include "automation/control_endpoints.h"

namespace rezaza::server::agents {

ControlServer::ControlServer(ControlEndpoints& endpoints) : server_(std::make_unique<platform::http::Server>()) {
  RegisterControl(server_->router(), endpoints);
}

ControlServer::~ControlServer() { Shutdown(std::chrono::seconds(1)); }

base::Status ControlServer::Start() {
  auto listener = platform::http::Listener::Bind("127.0.0.1:0");
  if (!listener.ok()) return listener.error();
  return server_->Start(*std::move(listener));
}

std::string ControlServer::BaseURL() const {
  const std::string addr = server_->addr();
  return addr.empty() ? std::string() : "http://" + addr;
}

void ControlServer::Shutdown(base::Clock::duration timeout) { (void)server_->Shutdown(timeout); }

}  // namespace rezaza::server::agents
