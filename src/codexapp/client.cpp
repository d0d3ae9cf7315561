#include "codexapp/client.h"

#include <utility>

#include <fmt/core.h>

#include "base/context_fd.h"
#include "base/fd_io.h"
#include "base/json_codec.h"
#include "base/select.h"
#include "sdk/claude/transport/json_line_reader.h"

namespace rezaza::codexapp {
namespace json = base::json;
using sdk::claude::transport::JSONLineReader;

void DecodeJson(json::ObjectDecoder& d, RPCError& e) { d.Field("code", e.Code).Field("message", e.Message); }
void DecodeJson(json::ObjectDecoder& d, Message& m) {
  d.Field("id", m.ID).Field("method", m.Method).Field("params", m.Params).Field("result", m.Result).Field("error", m.Error);
}

namespace {
// The members that stay as their exact bytes: ids are matched by their text.
const json::ParseOptions kMessageParse{.raw = {"id", "params", "result"}};
}  // namespace

base::Error MakeRPCError(const RPCError& rpc) {
  return base::Error::OfKind(kRPCErrorKind, fmt::format("codex app-server ({}): {}", rpc.Code, rpc.Message))
      .WithDetail(rpc);
}

const RPCError* FindRPCError(const base::Error& err) {
  const base::Error* e = base::FindKind(err, kRPCErrorKind);
  return e ? e->Detail<RPCError>() : nullptr;
}

base::Result<std::unique_ptr<Client>> Client::Start(const base::ContextPtr& ctx, const std::string& path,
                                                    std::vector<std::string> env, const std::string& dir) {
  auto [own_ctx, cancel] = base::WithCancel(ctx);
  base::Result<base::Process> child = base::Spawn({.path = path,
                                                   .args = {"app-server"},
                                                   .dir = dir,
                                                   .env = std::move(env),
                                                   .stdin_mode = base::Stdio::kPipe,
                                                   .stdout_mode = base::Stdio::kPipe,
                                                   .stderr_mode = base::Stdio::kNull,
                                                   .group = base::ProcessGroup::kNew});
  if (!child) {
    cancel();
    return child.error();
  }
  std::unique_ptr<Client> client(new Client());
  client->ctx_ = own_ctx;
  client->cancel_ = cancel;
  client->child_ = std::make_shared<base::Process>(std::move(*child));
  client->stdout_fd_ = client->child_->stdout_fd();
  client->events_ = std::make_shared<base::Channel<Message>>(kMaxQueuedNotifications);
  std::tie(client->done_, client->raise_done_) = base::WithCancel(base::Background());

  // The end of the client's context kills the whole group (a group already gone counts as
  // ended) and drops the notifications nobody took yet. The callback holds only what it
  // shares, so it may run on any thread, also while the client is being destroyed.
  client->kill_callback_ = own_ctx->OnDone([child_ptr = client->child_, events = client->events_] {
    (void)child_ptr->Kill();
    events->Close();
    while (events->TryReceive()) {
    }
  });
  Client* raw = client.get();
  client->reader_ = std::jthread([raw] { raw->readLoop(); });
  return client;
}

Client::~Client() {
  Close();
  reader_ = {};
  ctx_->RemoveCallback(kill_callback_);
}

std::optional<base::Error> Client::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

base::Status Client::write(const json::Value& line) {
  std::string text = RZ_TRY(json::Marshal(line));
  text.push_back('\n');
  {
    std::unique_lock lock(write_mu_);
    write_cv_.wait(lock, [&] { return !writing_; });
    if (stdin_closed_) return base::Error("write |1: file already closed");
    writing_ = true;
  }
  base::Status written = base::WriteAllNoSigpipe(child_->stdin_fd(), text, "|1");
  {
    std::lock_guard lock(write_mu_);
    writing_ = false;
  }
  write_cv_.notify_all();
  return written;
}

base::Status Client::Call(const base::ContextPtr& ctx, std::string_view method, const json::Value& params,
                          json::Value* result) {
  auto slot = std::make_shared<base::Channel<Message>>(1);
  std::string id;
  {
    std::lock_guard lock(mu_);
    id = std::to_string(++next_);
    pending_.emplace(id, slot);
  }
  struct Unlist {
    Client* client;
    const std::string& id;
    ~Unlist() {
      std::lock_guard lock(client->mu_);
      client->pending_.erase(id);
    }
  } unlist{this, id};

  json::Value request = json::Value::object();
  request["id"] = json::NumberValue(id);
  request["method"] = std::string(method);
  request["params"] = params;
  RZ_TRY(write(request));

  std::optional<Message> response;
  base::Select select;
  const int got = select.Receive(*slot, response);
  const int ended = select.Done(done_);
  const int gave_up = select.Done(ctx);
  const int fired = select.Wait();
  if (fired == ended) {
    // A response that came in before the reader ended still counts.
    response = slot->TryReceive();
    if (!response) return *Err();
  } else if (fired == gave_up) {
    return ctx->Err();
  } else if (fired != got || !response) {
    return *Err();
  }
  if (response->Error) return MakeRPCError(*response->Error);
  if (result == nullptr) return base::OkStatus();
  if (response->Result.empty()) return base::Error("unexpected end of JSON input");
  *result = RZ_TRY(response->Result.Parse());
  return base::OkStatus();
}

base::Status Client::Notify(std::string_view method, const json::Value& params) {
  json::Value note = json::Value::object();
  note["method"] = std::string(method);
  note["params"] = params;
  return write(note);
}

void Client::deliver(Message message) {
  if (!message.ID.empty() && message.Method.empty()) {
    std::lock_guard lock(mu_);
    // Only the exact decimal text of a request's id matches: "1" in quotes or 1.0 does not.
    if (auto it = pending_.find(message.ID.view()); it != pending_.end()) {
      (void)it->second->TrySend(std::move(message));  // a second response finds the slot full
    }
    return;
  }
  if (!message.ID.empty()) {
    // A request from the server: this program never asks its caller, so it says no.
    json::Value refusal = json::Value::object();
    refusal["error"] = {{"code", kMethodNotFound}, {"message", kRefusalMessage}};
    refusal["id"] = json::RawValue(message.ID.view());
    (void)write(refusal);
    return;
  }
  if (events_->TrySend(std::move(message)) || events_->Closed()) return;  // closed: the context ended
  std::lock_guard lock(mu_);
  if (!err_) {
    err_ = base::Errorf("codex app-server: more than {} notifications wait for their consumer",
                        kMaxQueuedNotifications);
  }
}

void Client::readLoop() {
  std::optional<base::Error> failure;
  {
    base::ContextFd wake(ctx_);
    JSONLineReader reader(stdout_fd_, kMaxLineBytes, wake.fd());
    for (;;) {
      base::Result<std::string_view> line = reader.ReadLine();
      if (!line) {
        if (!sdk::claude::transport::IsEndOfStream(line.error())) failure = line.error();
        break;
      }
      base::Result<Message> message = json::DecodeText<Message>(*line, kMessageParse);
      if (!message) {
        failure = message.error();
        cancel_();
        break;
      }
      deliver(std::move(*message));
      std::lock_guard lock(mu_);
      if (err_) break;  // the consumer fell too far behind
    }
  }
  {
    std::lock_guard lock(mu_);
    if (err_) failure = err_;
  }
  // The kill that follows the end of the context may close the output before the wake-up
  // is seen; the context is the reason either way.
  if (!failure && ctx_->Done()) failure = ctx_->Err().error();
  if (failure) cancel_();

  base::Result<base::ExitStatus> status = child_->Wait(ctx_);
  if (!status && ctx_->Done()) {
    // The group was killed when the context ended; give the child a moment, then make sure.
    status = child_->WaitFor(kKillWait);
    if (!status) {
      (void)child_->Kill();
      status = child_->Wait();
    }
  }
  if (!failure && status && !status->success()) failure = base::ExitError(*status);
  if (!failure && !status) failure = status.error();
  if (!failure) failure = base::Error::OfKind(sdk::claude::transport::kEndOfStreamKind, "EOF");
  {
    std::lock_guard lock(mu_);
    err_ = failure;
  }
  events_->Close();
  if (ctx_->Done()) {
    // The context ended: what nobody took is dropped before anyone learns of the end. The
    // kill callback drops it too, but it runs on the cancelling thread and may come later.
    while (events_->TryReceive()) {
    }
  }
  raise_done_();
}

void Client::Close() {
  // Closing the input waits for the line being written; one blocked on a child that stopped
  // reading ends when the group is killed below.
  auto closeInput = [this](std::unique_lock<std::mutex>& lock) {
    if (!stdin_closed_) {
      child_->CloseStdin();
      stdin_closed_ = true;
    }
    lock.unlock();
    write_cv_.notify_all();
  };
  bool closed = false;
  {
    std::unique_lock lock(write_mu_);
    if (write_cv_.wait_for(lock, kCloseWait, [&] { return !writing_; })) {
      closeInput(lock);
      closed = true;
    }
  }
  if (!closed || !done_->WaitFor(kCloseWait)) cancel_();
  done_->Wait();
  cancel_();
  if (!closed) {
    std::unique_lock lock(write_mu_);
    write_cv_.wait(lock, [&] { return !writing_; });
    closeInput(lock);
  }
}

}  // namespace rezaza::codexapp
