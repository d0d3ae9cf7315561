/*
 * Adapts a platform WebSocket connection to the AgentConn interface by forwarding calls to it,
 * after the constructor has set the write deadline once for its whole life.
 */
#include "agentsocket/agent_conn.h"

#include "base/try.h"
#include "platform/websocket/conn.h"

namespace rezaza::server::agents {

namespace {

class WebSocketAgentConn final : public AgentConn {
 public:
  explicit WebSocketAgentConn(std::shared_ptr<platform::websocket::Conn> conn) : conn_(std::move(conn)) {
    conn_->SetWriteTimeout(kAgentWriteDeadline);
  }
  base::Status WriteText(std::string_view frame) override { return conn_->WriteText(frame); }
  base::Status WriteTexts(std::span<const std::string_view> frames) override { return conn_->WriteTexts(frames); }
  base::Result<WriteNow> TryWriteTexts(std::span<const std::string_view> frames) override {
    using Now = platform::websocket::Conn::WriteNow;
    // A failed write returns from here with its error; otherwise a value that is neither kWritten
    // nor kPartly becomes kNotNow.
    auto now = RZ_TRY(conn_->TryWriteTexts(frames));
    return now == Now::kWritten ? WriteNow::kWritten : now == Now::kPartly ? WriteNow::kPartly : WriteNow::kNotNow;
  }
  void Close() override { conn_->Close(); }
  const std::string& RemoteAddr() const override { return conn_->remote_addr(); }
  // The address of the wrapped connection, not of the wrapper, so two wrappers over one connection
  // give the same id.
  const void* id() const override { return conn_.get(); }

 private:
  const std::shared_ptr<platform::websocket::Conn> conn_;
};

}  // namespace

AgentConnPtr WrapWebSocket(const std::shared_ptr<platform::websocket::Conn>& conn) {
  return std::make_shared<WebSocketAgentConn>(conn);
}

}  // namespace rezaza::server::agents
