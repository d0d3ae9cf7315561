// llmclient: a client of OpenAI-compatible chat-completions services. One call sends one
// streamed completion request and hands the server-sent events of the answer over as typed
// events (text deltas, tool-call deltas, the end of the answer, errors) as they arrive. It
// keeps no state between requests and knows nothing of sessions; the direct path of the
// session engine uses it for every step of its tool loop.
//
//   auto client = llmclient::NewClient(base_url, api_key, model);
//   auto stream = RZ_TRY(client->ChatCompletionStream(ctx, request));
//   while (auto event = stream->Receive()) { ... }   // until the answer has ended
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/context.h"
#include "base/result.h"
#include "base/task.h"
#include "llmclient/types.h"

namespace rezaza::platform::httpclient {
class Client;
}

namespace rezaza::llmclient {

// The whole exchange of one request, the streamed answer included, on the HTTP client that
// NewClient makes.
inline constexpr auto kRequestTimeout = std::chrono::seconds(300);
// Events buffered between the reading task and the consumer.
inline constexpr std::size_t kEventBuffer = 32;
// A longer line of the answer ends it with an error event.
inline constexpr std::size_t kMaxLineBytes = 1 << 20;
// How much of an error answer's body is read and quoted in the error.
inline constexpr std::size_t kMaxErrorBodyBytes = 4096;

// The error event of a body that ended before the answer was complete (neither the end
// marker nor a finish reason came).
inline constexpr std::string_view kIncompleteAnswer = "llmclient: stream ended before the answer was complete";

// The events of one streamed answer, in the order they came. Every answer ends with exactly
// one last event, done or error, after which Receive reports the end: at the end marker
// "[DONE]" a done event with neither finish reason nor usage; when the body ends after a
// finish reason, the done events it brought; otherwise an error event (the read failure,
// such as a broken connection, the timeout or a line over kMaxLineBytes; the context's
// error; kIncompleteAnswer). The last event is never lost:
// when the buffer is full at that moment it is kept aside and handed out after the rest.
//
// Threading: one consumer; Close and the destructor from the consumer's thread (or any one
// thread). One reading task per answer fills the buffer; it stops when the request's context
// ends, when Close is called, and at the end of the answer.
class EventStream {
 public:
  ~EventStream();  // Close().
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // The next event, waiting for it; nullopt once the last event was taken.
  std::optional<StreamEvent> Receive();
  // As Receive, giving up when `ctx` ends (its error; the stream reads on). "channel
  // closed" once the last event was taken.
  base::Result<StreamEvent> Receive(const base::ContextPtr& ctx);
  // Stops the reading (the request is abandoned) and waits for the reading task. Events
  // not taken yet stay readable, ending with the last one. Idempotent.
  void Close();

  // True once the reading task has put the last event down (the events may still wait).
  bool ReadingEndedForTesting() const { return shared_->events.Closed(); }

  // The shared state of the stream and its reading task.
  struct Shared {
    explicit Shared(std::size_t capacity) : events(capacity) {}
    base::Channel<StreamEvent> events;
    std::mutex mu;                       // Guards last.
    std::optional<StreamEvent> last;     // the last event when it found the buffer full
  };

 private:
  friend class Client;
  EventStream(std::shared_ptr<Shared> shared, base::Task reader)
      : shared_(std::move(shared)), reader_(std::move(reader)) {}
  std::optional<StreamEvent> TakeLast();

  std::shared_ptr<Shared> shared_;
  bool last_taken_ = false;  // the consumer's own
  base::Task reader_;        // Last.
};

// Threading: a Client is immutable after construction and safe from any thread; any
// number of answers may stream at once.
class Client {
 public:
  // `base_url` without its trailing "/" ("/chat/completions" is appended); `api_key` may
  // be empty (then no Authorization header is sent).
  Client(std::string base_url, std::string api_key, std::string model,
         std::shared_ptr<platform::httpclient::Client> http);
  ~Client();

  const std::string& base_url() const { return base_url_; }
  const std::string& model() const { return model_; }

  // Sends `request` with its model set to the client's and its stream flag on, and returns
  // the stream of the answer once a 200 answer began. Errors (nothing keeps running then):
  // "llmclient: failed to marshal request: ...", "llmclient: failed to create request:
  // ...", "llmclient: request failed: ..." (transport failure or the end of `ctx` before
  // the answer began), "llmclient: API error (status N): <at most the first 4096 bytes of
  // the body>" for every status other than 200 (other 2xx and redirects included; no
  // redirect is followed). `ctx` bounds the request and the reading of the answer.
  base::Result<std::unique_ptr<EventStream>> ChatCompletionStream(const base::ContextPtr& ctx,
                                                                  ChatCompletionRequest request) const;

 private:
  std::string base_url_;
  std::string api_key_;
  std::string model_;
  std::shared_ptr<platform::httpclient::Client> http_;
};

// A client on an HTTP client of its own whose timeout per request is kRequestTimeout.
std::unique_ptr<Client> NewClient(std::string base_url, std::string api_key, std::string model);

}  // namespace rezaza::llmclient
