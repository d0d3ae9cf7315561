// codexapp: the program's client of one Codex app-server child (`codex app-server`), which
// speaks JSON-RPC-style messages, one JSON object per line and without a "jsonrpc" member,
// on its standard input and output. The client starts the child in a process group of its
// own, writes requests and notifications, matches responses to waiting calls by the exact
// text of their "id", hands server notifications to one consumer in arrival order, refuses
// every request the server sends, and ends the child on Close or cancellation. Which
// methods are called is the callers' business (detection, sign-in, the session backend).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "base/raw_json.h"
#include "base/result.h"

namespace rezaza::codexapp {

// The "error" member of a failed response. As an error its text is
// "codex app-server (<code>): <message>" (kind kRPCErrorKind, the record as detail).
struct RPCError {
  static constexpr std::string_view kJsonTypeName = "codexapp.RPCError";
  std::int64_t Code = 0;  // code
  std::string Message;    // message
};
inline constexpr std::string_view kRPCErrorKind = "codexapp.RPCError";
base::Error MakeRPCError(const RPCError& rpc);
const RPCError* FindRPCError(const base::Error& err);

// One line read from the child; absent members stay empty. `ID`, `Params` and `Result`
// are the exact bytes received ("id": null gives the bytes "null": present).
struct Message {
  static constexpr std::string_view kJsonTypeName = "codexapp.Message";
  base::RawJson ID;                  // id
  std::string Method;                // method
  base::RawJson Params;              // params
  base::RawJson Result;              // result
  std::optional<RPCError> Error;     // error
};

// The message with which every server request is refused.
inline constexpr std::string_view kRefusalMessage = "Interactive request unsupported by rezaza";
inline constexpr std::int64_t kMethodNotFound = -32601;

// Threading: any number of concurrent Call and Notify, one consumer of Events, Close from
// any thread (also while calls wait: they return the reader's error). The locks never nest:
// write_mu_ (the writing turn), mu_ (ids, pending calls, the end error), and the channels'
// own; none is held while writing to the child.
class Client {
 public:
  // A line of the child's output may hold up to 64 MiB; a longer one ends the client.
  static constexpr std::int64_t kMaxLineBytes = 64 << 20;
  // Notifications waiting for the consumer. The reader never waits for the consumer; a
  // child that gets this far ahead of it ends the client with an error.
  static constexpr std::size_t kMaxQueuedNotifications = 1 << 16;
  // How long Close waits for the child to end by itself after its input was closed.
  static constexpr auto kCloseWait = std::chrono::seconds(2);
  // After the group was killed, how long the reader waits for the child before it kills
  // the child again and reaps it.
  static constexpr auto kKillWait = std::chrono::seconds(1);

  // Starts `path` with the one argument "app-server", exactly the environment `env` (not
  // merged with ours; an empty list is an empty environment), in `dir`, stderr discarded,
  // as the leader of a new process group. When `ctx` (or the client's own context) ends,
  // the whole group gets SIGKILL. Errors: those of starting the child, with nothing left
  // behind.
  static base::Result<std::unique_ptr<Client>> Start(const base::ContextPtr& ctx, const std::string& path,
                                                     std::vector<std::string> env, const std::string& dir);
  // Close().
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends {"id":N,"method":...,"params":...} (N = 1, 2, ... never reused; null params are
  // written as null) and waits for the response whose "id" text is N. Returns the write
  // error at once; the reader's end error (Err) once it has ended; the context's error when
  // `ctx` ends first (the request is not withdrawn; a later response is dropped); the
  // RPCError of an "error" member; else, with `result`, the response's "result" parsed into
  // it (a response without one fails to decode). Safe from any thread.
  base::Status Call(const base::ContextPtr& ctx, std::string_view method, const nlohmann::ordered_json& params,
                    nlohmann::ordered_json* result = nullptr);
  // Sends {"method":...,"params":...}; returns the write error. Safe from any thread.
  base::Status Notify(std::string_view method, const nlohmann::ordered_json& params);
  // The notifications (and lines that are neither responses nor requests) in the order the
  // child wrote them; closed after the reader has ended and the rest was taken, or at once,
  // dropping the rest, when the client's context ends. One consumer.
  base::Channel<Message>& Events() { return *events_; }
  // The error with which the reader ended ("EOF" after a clean exit, the exit error, the
  // decoding or read error); empty while it runs.
  std::optional<base::Error> Err() const;
  // Closes the child's input, waits up to kCloseWait for the child to end, then kills its
  // group and waits for the reader. Idempotent; safe from any thread.
  void Close();

 private:
  Client() = default;
  base::Status write(const nlohmann::ordered_json& line);
  void readLoop();
  void deliver(Message message);

  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  base::Context::CallbackId kill_callback_ = 0;
  std::shared_ptr<base::Process> child_;  // shared with the kill callback of ctx_
  int stdout_fd_ = -1;                    // owned by child_

  // One line at a time goes to the child's input. A writer takes the turn (writing_) under
  // write_mu_ and writes without holding it, so that Close can wait for the turn with a
  // bound while a write is blocked on a child that stopped reading.
  std::mutex write_mu_;  // Guards writing_ and stdin_closed_.
  std::condition_variable write_cv_;
  bool writing_ = false;
  bool stdin_closed_ = false;

  mutable std::mutex mu_;  // Guards everything below.
  std::int64_t next_ = 0;
  std::map<std::string, std::shared_ptr<base::Channel<Message>>, std::less<>> pending_;
  std::optional<base::Error> err_;

  std::shared_ptr<base::Channel<Message>> events_;
  base::ContextPtr done_;  // ends once the reader has ended
  base::CancelFunc raise_done_;

  std::jthread reader_;  // Last: joined before the members it uses go.
};

}  // namespace rezaza::codexapp
