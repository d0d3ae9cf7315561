#include "mcpclient/client.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/context_fd.h"
#include "base/fd_io.h"
#include "base/json_codec.h"
#include "base/process.h"
#include "base/task.h"
#include "base/try.h"
#include "mcpclient/types_json.h"
#include "sdk/claude/transport/json_line_reader.h"

namespace rezaza::mcpclient {
namespace json = base::json;
using sdk::claude::transport::JSONLineReader;

namespace {

// How much of an unreadable line goes into the log.
constexpr std::size_t kMaxLoggedLine = 4096;
// After the child's group was killed, how much of its standard error is still read.
constexpr std::size_t kMaxStderrDrain = 1 << 20;
constexpr std::size_t kStderrReadBytes = 16 << 10;

std::string Cut(std::string_view line) {
  if (line.size() <= kMaxLoggedLine) return std::string(line);
  return fmt::format("{}... ({} bytes)", line.substr(0, kMaxLoggedLine), line.size());
}

// Go's %T of a decoded JSON value.
std::string_view GoTypeOf(const json::Value& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_object()) return "map[string]interface {}";
  if (v.is_array()) return "[]interface {}";
  return "float64";
}

// A numeric id as a 64-bit integer (a fraction is cut off); none for other kinds and for
// numbers beyond the range.
std::optional<std::int64_t> NumericID(const json::Value& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    if (std::isfinite(d) && d >= -9.2e18 && d <= 9.2e18) return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

// One started child with its tasks.
struct Client::Conn {
  base::ContextPtr ctx;  // the client's own; its end kills the child's group
  base::CancelFunc cancel;
  std::shared_ptr<base::Process> child;
  // The right to write to the child's input: one token, taken for each line.
  base::Channel<int> write_turn{1};
  bool stdin_closed = false;  // read and written only by the token's holder

  // Guarded by the client's pending_mu_.
  bool reader_ended = false;
  std::optional<base::Error> end_error;

  std::mutex shutdown_mu;  // Guards shut_down (and makes a second shutdown wait for the first).
  bool shut_down = false;

  base::Task stderr_task;
  base::Task reader;  // Last.
};

Client::Client(std::string command, std::vector<std::string> args, Limits limits)
    : command_(std::move(command)), args_(std::move(args)), limits_(limits) {}

Client::~Client() { (void)Close(); }

std::unique_ptr<Client> NewClient(std::string command, std::vector<std::string> args) {
  return std::make_unique<Client>(std::move(command), std::move(args));
}

void Client::SetWorkDir(std::string dir) { work_dir_ = std::move(dir); }
void Client::SetEnv(std::vector<std::string> env) { env_ = std::move(env); }
void Client::SetLogFunc(LogFunc fn) { log_ = std::move(fn); }

void Client::log(const std::string& line) const {
  if (!log_) return;
  try {
    log_(line);
  } catch (...) {
    // A failing log function costs the line, never the client.
  }
}

bool Client::IsConnected() const {
  std::lock_guard lock(pending_mu_);
  return connected_;
}

base::Status Client::Connect(const base::ContextPtr& ctx) {
  std::shared_ptr<Conn> previous;
  {
    std::lock_guard lock(pending_mu_);
    if (connected_ || connecting_) return base::Error("mcpclient: already connected");
    connecting_ = true;
    previous = std::move(conn_);
  }
  // An earlier child whose output ended: its tasks are joined before the next one starts.
  if (previous) shutdown(previous);
  auto fail = [this](const std::shared_ptr<Conn>& conn, base::Error err) -> base::Status {
    {
      std::lock_guard lock(pending_mu_);
      if (conn && conn_ == conn) conn_.reset();
      connecting_ = false;
    }
    if (conn) shutdown(conn);
    return err;
  };

  auto [own_ctx, cancel] = base::WithCancel(ctx);
  base::Result<base::Process> child = base::Spawn({.path = command_,
                                                   .args = args_,
                                                   .dir = work_dir_,
                                                   .env = env_,
                                                   .stdin_mode = base::Stdio::kPipe,
                                                   .stdout_mode = base::Stdio::kPipe,
                                                   .stderr_mode = base::Stdio::kPipe,
                                                   .group = base::ProcessGroup::kNew});
  if (!child) {
    cancel();
    return fail(nullptr, base::Wrap(child.error(), "mcpclient: start"));
  }
  auto conn = std::make_shared<Conn>();
  conn->ctx = own_ctx;
  conn->cancel = cancel;
  conn->child = std::make_shared<base::Process>(std::move(*child));
  (void)conn->write_turn.TrySend(1);
  // The end of the client's context ends the server and whatever it started. The callback
  // holds only the child, so it may run on any thread at any time.
  (void)own_ctx->OnDone([child = conn->child] { (void)child->Kill(); });
  {
    std::lock_guard lock(pending_mu_);
    conn_ = conn;
  }
  Conn* raw = conn.get();
  conn->stderr_task = base::Task([this, raw] { stderrLoop(raw); });
  conn->reader = base::Task([this, raw] { readLoop(raw); });

  json::Value params = json::Value::object();
  params["protocolVersion"] = std::string(kProtocolVersion);
  params["capabilities"] = json::Value::object();
  params["clientInfo"] = {{"name", std::string(kClientName)}, {"version", std::string(kClientVersion)}};
  auto [init_ctx, init_cancel] = base::WithTimeout(own_ctx, limits_.handshake_timeout);
  base::Result<MCPResponse> init = request(init_ctx, *conn, "initialize", &params);
  init_cancel();
  if (!init) return fail(conn, base::Wrap(init.error(), "mcpclient: initialize"));
  if (init->Error) return fail(conn, base::Errorf("mcpclient: initialize error: {}", init->Error->Message));

  json::Value note = json::Value::object();
  note["jsonrpc"] = "2.0";
  note["method"] = "notifications/initialized";
  if (base::Status st = write(own_ctx, *conn, json::Dump(note) + "\n"); !st) {
    log(fmt::format("mcpclient: warning: failed to send initialized notification: {}", st.error().message()));
  }
  std::lock_guard lock(pending_mu_);
  connecting_ = false;
  connected_ = conn_ == conn && !conn->reader_ended;
  return base::OkStatus();
}

base::Status Client::write(const base::ContextPtr& ctx, Conn& conn, std::string line) {
  base::Result<int> token = conn.write_turn.Receive(ctx);
  if (!token) return token.error();
  base::Status written = conn.stdin_closed ? base::Status(base::Error("write |1: file already closed"))
                                           : base::WriteAllNoSigpipe(conn.child->stdin_fd(), line, "|1");
  (void)conn.write_turn.TrySend(1);
  return written;
}

base::Error Client::closedError(const Conn& conn) const {
  std::lock_guard lock(pending_mu_);
  if (conn.end_error) return base::Wrap(*conn.end_error, "connection closed while waiting for response");
  return base::Error("connection closed while waiting for response");
}

base::Result<MCPResponse> Client::request(const base::ContextPtr& ctx, Conn& conn, std::string_view method,
                                          const json::Value* params) {
  const std::int64_t id = request_id_.fetch_add(1, std::memory_order_relaxed) + 1;
  auto slot = std::make_shared<base::Channel<MCPResponse>>(1);
  {
    std::lock_guard lock(pending_mu_);
    if (conn.reader_ended) {
      if (conn.end_error) return base::Wrap(*conn.end_error, "connection closed while waiting for response");
      return base::Error("connection closed while waiting for response");
    }
    pending_[id] = slot;
  }
  struct Unlist {
    Client* client;
    std::int64_t id;
    ~Unlist() {
      std::lock_guard lock(client->pending_mu_);
      client->pending_.erase(id);
    }
  } unlist{this, id};

  json::Value message = json::Value::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["method"] = std::string(method);
  if (params != nullptr && !params->is_null()) message["params"] = *params;
  std::string line = RZ_TRY(json::Marshal(message));
  line.push_back('\n');
  RZ_TRY_WRAP(write(ctx, conn, std::move(line)), "write");

  base::Result<MCPResponse> response = slot->Receive(ctx);
  if (response) return response;
  if (base::IsChannelClosed(response.error())) return closedError(conn);
  return response.error();
}

void Client::readLoop(Conn* conn) {
  std::optional<base::Error> failure;
  {
    base::ContextFd wake(conn->ctx);
    JSONLineReader reader(conn->child->stdout_fd(), static_cast<std::int64_t>(limits_.max_line_bytes), wake.fd());
    for (;;) {
      base::Result<std::string_view> line = reader.ReadLine();
      if (!line) {
        const base::Error& err = line.error();
        if (!sdk::claude::transport::IsEndOfStream(err) && !sdk::claude::transport::IsReadCancelled(err)) {
          failure = err;
          log(fmt::format("mcpclient: reading the server's output failed: {}", err.message()));
        }
        break;
      }
      handleLine(*line);
    }
  }
  std::map<std::int64_t, std::shared_ptr<base::Channel<MCPResponse>>> waiting;
  {
    std::lock_guard lock(pending_mu_);
    conn->reader_ended = true;
    conn->end_error = failure;
    if (conn_.get() == conn) connected_ = false;
    waiting.swap(pending_);
  }
  for (auto& [id, slot] : waiting) slot->Close();
  // The server is gone or unusable: end its group and reap it.
  conn->cancel();
  if (!conn->child->WaitFor(limits_.close_wait)) {
    (void)conn->child->Kill();
    (void)conn->child->Wait();
  }
}

void Client::handleLine(std::string_view line) {
  base::Result<json::Value> parsed = json::Parse(line, {.raw = {"result"}});
  if (!parsed || !parsed->is_object() ||
      (parsed->contains("method") && !(*parsed)["method"].is_string() && !(*parsed)["method"].is_null())) {
    log("mcpclient: ignoring unparseable line: " + Cut(line));
    return;
  }
  const json::Value& message = *parsed;
  const std::string method = message.contains("method") && message["method"].is_string()
                                 ? message["method"].get<std::string>()
                                 : std::string();
  auto id_it = message.find("id");
  if (id_it == message.end() || id_it->is_null()) {
    log("mcpclient: notification: " + method);
    return;
  }
  if (!method.empty()) {
    // A request of the server's own: this client offers nothing, and its id says nothing
    // about the requests waiting here.
    log("mcpclient: dropping request from the server: " + method);
    return;
  }
  base::Result<MCPResponse> response = DecodeResponse(message);
  if (!response) {
    log("mcpclient: failed to parse response: " + response.error().message());
    return;
  }
  std::optional<std::int64_t> id = NumericID(*id_it);
  if (!id) {
    log(fmt::format("mcpclient: unexpected response ID type: {}", GoTypeOf(*id_it)));
    return;
  }
  response->ID = *id;
  std::shared_ptr<base::Channel<MCPResponse>> slot;
  {
    std::lock_guard lock(pending_mu_);
    if (auto it = pending_.find(*id); it != pending_.end()) {
      slot = std::move(it->second);
      pending_.erase(it);
    }
  }
  if (!slot) {
    log(fmt::format("mcpclient: unexpected response for ID {}", *id));
    return;
  }
  (void)slot->TrySend(std::move(*response));
}

void Client::stderrLoop(Conn* conn) {
  base::ContextFd wake(conn->ctx);
  const int fd = conn->child->stderr_fd();
  std::string line;
  std::size_t cut = 0;  // bytes of the current line beyond the limit
  auto emit = [&] {
    if (!line.empty() && line.back() == '\r' && cut == 0) line.pop_back();
    if (cut > 0) {
      log(fmt::format("mcpclient stderr: {} [line cut at {} of {} bytes]", line, line.size(), line.size() + cut));
    } else {
      log("mcpclient stderr: " + line);
    }
    line.clear();
    cut = 0;
  };
  std::vector<char> buf(kStderrReadBytes);
  bool woken = false;
  std::size_t drained = 0;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    const int n = ::poll(fds, woken || wake.fd() < 0 ? 1 : 2, woken ? 0 : -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (!woken && wake.fd() >= 0 && fds[1].revents != 0) {
      // Ended: what the pipe holds still goes to the log, then the task stops.
      woken = true;
      continue;
    }
    if (fds[0].revents == 0) {
      if (woken) break;
      continue;
    }
    const ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (woken && (drained += static_cast<std::size_t>(got)) > kMaxStderrDrain) break;
    std::string_view data(buf.data(), static_cast<std::size_t>(got));
    while (!data.empty()) {
      const std::size_t nl = data.find('\n');
      std::string_view piece = data.substr(0, nl);
      const std::size_t room = limits_.max_stderr_line_bytes - std::min(line.size(), limits_.max_stderr_line_bytes);
      line.append(piece.substr(0, room));
      cut += piece.size() - std::min(piece.size(), room);
      if (nl == std::string_view::npos) break;
      emit();
      data.remove_prefix(nl + 1);
    }
  }
  if (!line.empty() || cut > 0) emit();
}

void Client::shutdown(const std::shared_ptr<Conn>& conn) {
  std::lock_guard lock(conn->shutdown_mu);
  if (conn->shut_down) return;
  conn->shut_down = true;
  conn->cancel();  // kills the group
  // Closing the input waits for a line being written; the kill above ends such a write.
  if (conn->write_turn.ReceiveFor(limits_.close_wait)) {
    conn->child->CloseStdin();
    conn->stdin_closed = true;
    (void)conn->write_turn.TrySend(1);
  }
  if (!conn->child->WaitFor(limits_.close_wait)) {
    (void)conn->child->Kill();
    (void)conn->child->Wait();
  }
  conn->reader.Join();
  conn->stderr_task.Join();
}

base::Status Client::Close() {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(pending_mu_);
    connected_ = false;
    conn = std::move(conn_);
  }
  if (conn) shutdown(conn);
  return base::OkStatus();
}

base::Result<std::vector<Tool>> Client::ListTools(const base::ContextPtr& ctx) {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(pending_mu_);
    if (!connected_) return base::Error("mcpclient: not connected");
    if (tools_) return *tools_;
    conn = conn_;
  }
  auto [list_ctx, cancel] = base::WithTimeout(ctx, limits_.list_timeout);
  base::Result<MCPResponse> response = request(list_ctx, *conn, "tools/list", nullptr);
  cancel();
  if (!response) return base::Wrap(response.error(), "mcpclient: tools/list");
  if (response->Error) return base::Errorf("mcpclient: tools/list error: {}", response->Error->Message);
  std::vector<Tool> tools = RZ_TRY_WRAP(DecodeToolsList(response->Result), "mcpclient: parse tools");
  std::lock_guard lock(pending_mu_);
  tools_ = tools;
  return tools;
}

base::Result<CallToolResult> Client::CallTool(const base::ContextPtr& ctx, std::string_view name,
                                              const json::Value& arguments) {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(pending_mu_);
    if (!connected_) return base::Error("mcpclient: not connected");
    conn = conn_;
  }
  json::Value params = json::Value::object();
  params["name"] = std::string(name);
  if (!json::IsEmpty(arguments)) {
    // Written as a map is: keys in ascending order at every level.
    json::Value args = arguments;
    json::SortKeysDeep(args);
    params["arguments"] = std::move(args);
  }
  auto [call_ctx, cancel] = base::WithTimeout(ctx, limits_.call_timeout);
  base::Result<MCPResponse> response = request(call_ctx, *conn, "tools/call", &params);
  cancel();
  if (!response) return base::Wrap(response.error(), fmt::format("mcpclient: call {}", name));
  if (response->Error) return base::Errorf("mcpclient: call {} error: {}", name, response->Error->Message);
  return RZ_TRY_WRAP(DecodeCallResult(response->Result), "mcpclient: parse call result");
}

}  // namespace rezaza::mcpclient
