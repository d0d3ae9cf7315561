#include "llmclient/client.h"

#include <atomic>
#include <utility>

#include <fmt/core.h>

#include "base/try.h"
#include "platform/httpclient/client.h"
#include "platform/httpclient/line_reader.h"

namespace rezaza::llmclient {
namespace httpclient = platform::httpclient;

namespace {

// The kind of the error with which the reading task ends a transfer on purpose (the end
// marker came, the context ended, the error body is long enough): not a failure.
constexpr std::string_view kStopKind = "llmclient.Stop";
base::Error Stop() { return base::Error::OfKind(kStopKind, "stop"); }

constexpr std::string_view kDataPrefix = "data: ";
constexpr std::string_view kDoneMarker = "[DONE]";

StreamEvent ErrorEvent(base::Error err) {
  StreamEvent ev;
  ev.Type = StreamEventType::kError;
  ev.Error = std::move(err);
  return ev;
}

StreamEvent DoneEvent(std::string reason, std::optional<Usage> usage) {
  StreamEvent ev;
  ev.Type = StreamEventType::kDone;
  ev.FinishReason = std::move(reason);
  ev.Usage = usage;
  return ev;
}

// Go's url.Parse refuses control characters; nothing else here makes a request unbuildable
// before it is sent (a bad scheme or host fails at sending).
base::Status CheckURL(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) {
      return base::Errorf("parse \"{}\": net/url: invalid control character in URL", url);
    }
  }
  return base::OkStatus();
}

// The reading task's state for one answer: the body's lines become events on the shared
// channel; `last` is the event that ends the answer once the reading stops.
class AnswerReader {
 public:
  AnswerReader(std::shared_ptr<EventStream::Shared> shared, base::ContextPtr ctx)
      : shared_(std::move(shared)), ctx_(std::move(ctx)), lines_(kMaxLineBytes) {
    cancelled_ = std::make_shared<std::atomic<bool>>(false);
    callback_ = ctx_->OnDone([flag = cancelled_] { flag->store(true, std::memory_order_relaxed); });
  }
  ~AnswerReader() { ctx_->RemoveCallback(callback_); }
  AnswerReader(const AnswerReader&) = delete;
  AnswerReader& operator=(const AnswerReader&) = delete;

  base::Status Feed(std::string_view data) {
    return lines_.Feed(data, [this](std::string_view line) { return Line(line); });
  }

  // After the transfer returned `transfer`: settles the last event, puts it on the channel
  // (or aside when the channel is full) and closes the channel.
  void Finish(const base::Status& transfer) {
    if (!last_) {
      if (ctx_->Done()) {
        last_ = ErrorEvent(ctx_->Err().error());
      } else if (!transfer && !base::HasKind(transfer.error(), kStopKind)) {
        last_ = ErrorEvent(transfer.error());
      } else {
        // A last line without its line end still counts.
        (void)lines_.Finish([this](std::string_view line) { return Line(line); });
        if (!last_ && !finished_) last_ = ErrorEvent(base::Error(std::string(kIncompleteAnswer)));
      }
    }
    if (last_ && !shared_->events.TrySend(std::move(*last_))) {
      std::lock_guard lock(shared_->mu);
      shared_->last = std::move(*last_);
    }
    shared_->events.Close();
  }

 private:
  base::Status Line(std::string_view line) {
    if (cancelled_->load(std::memory_order_relaxed)) return End(ErrorEvent(ctx_->Err().error()));
    // Comments, event names, empty lines and "data:" without its space are not data.
    if (!line.starts_with(kDataPrefix)) return base::OkStatus();
    line.remove_prefix(kDataPrefix.size());
    if (line == kDoneMarker) return End(DoneEvent("", std::nullopt));
    base::Result<ChatCompletionChunk> chunk = DecodeChunk(line);
    if (!chunk) return base::OkStatus();
    if (chunk->Choices.empty()) {
      // The usage of the whole answer comes in a chunk of its own, with no choices.
      if (chunk->Usage) return Send(DoneEvent("", chunk->Usage));
      return base::OkStatus();
    }
    DeltaChoice& choice = chunk->Choices.front();
    if (!choice.Delta.Content.empty()) {
      StreamEvent ev;
      ev.Type = StreamEventType::kText;
      ev.Text = std::move(choice.Delta.Content);
      RZ_TRY(Send(std::move(ev)));
    }
    if (!choice.Delta.ToolCalls.empty()) {
      StreamEvent ev;
      ev.Type = StreamEventType::kToolCalls;
      ev.ToolCalls = std::move(choice.Delta.ToolCalls);
      RZ_TRY(Send(std::move(ev)));
    }
    if (choice.FinishReason && !choice.FinishReason->empty()) {
      finished_ = true;
      RZ_TRY(Send(DoneEvent(std::move(*choice.FinishReason), chunk->Usage)));
    }
    return base::OkStatus();
  }

  // Waits for room; the end of the context ends the answer with its error.
  base::Status Send(StreamEvent ev) {
    base::Status sent = shared_->events.Send(ctx_, std::move(ev));
    if (sent) return sent;
    return End(ErrorEvent(ctx_->Done() ? ctx_->Err().error() : sent.error()));
  }

  base::Status End(StreamEvent last) {
    last_ = std::move(last);
    return Stop();
  }

  std::shared_ptr<EventStream::Shared> shared_;
  base::ContextPtr ctx_;
  httpclient::LineSplitter lines_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
  base::Context::CallbackId callback_ = 0;
  bool finished_ = false;  // a non-empty finish reason came
  std::optional<StreamEvent> last_;
};

// Reads one answer on the reading task: reports its beginning (or why there is none) on
// `head` exactly once, then, for a 200 answer, streams its events.
void ReadAnswer(const base::ContextPtr& ctx, const std::shared_ptr<httpclient::Client>& http,
                const httpclient::Request& request, const std::shared_ptr<base::Channel<base::Status>>& head,
                const std::shared_ptr<EventStream::Shared>& shared) {
  AnswerReader reader(shared, ctx);
  int status = 0;
  std::string error_body;
  httpclient::StreamHandlers handlers{
      .on_response = [&](const httpclient::Response& response) -> base::Status {
        status = response.status;
        if (status == 200) (void)head->TrySend(base::OkStatus());
        return base::OkStatus();
      },
      .on_data = [&](std::string_view data) -> base::Status {
        if (status == 200) return reader.Feed(data);
        std::size_t room = kMaxErrorBodyBytes - error_body.size();
        error_body.append(data.substr(0, room));
        if (error_body.size() >= kMaxErrorBodyBytes) return Stop();
        return base::OkStatus();
      },
  };
  base::Result<httpclient::Response> done = http->Stream(ctx, request, std::move(handlers));
  if (status == 200) {
    reader.Finish(done ? base::OkStatus() : base::Status(done.error()));
    return;
  }
  shared->events.Close();
  if (status != 0) {
    // A failure while reading the error body leaves what was read.
    (void)head->TrySend(base::Errorf("llmclient: API error (status {}): {}", status, error_body));
  } else {
    (void)head->TrySend(done ? base::Error("llmclient: request failed: no answer")
                             : base::Wrap(done.error(), "llmclient: request failed"));
  }
}

}  // namespace

EventStream::~EventStream() { Close(); }

void EventStream::Close() {
  reader_.Close();
}

std::optional<StreamEvent> EventStream::TakeLast() {
  if (last_taken_) return std::nullopt;
  last_taken_ = true;
  std::lock_guard lock(shared_->mu);
  std::optional<StreamEvent> last = std::move(shared_->last);
  shared_->last.reset();
  return last;
}

std::optional<StreamEvent> EventStream::Receive() {
  if (std::optional<StreamEvent> ev = shared_->events.Receive()) return ev;
  return TakeLast();
}

base::Result<StreamEvent> EventStream::Receive(const base::ContextPtr& ctx) {
  base::Result<StreamEvent> ev = shared_->events.Receive(ctx);
  if (ev || !base::IsChannelClosed(ev.error())) return ev;
  if (std::optional<StreamEvent> last = TakeLast()) return std::move(*last);
  return ev;
}

Client::Client(std::string base_url, std::string api_key, std::string model,
               std::shared_ptr<httpclient::Client> http)
    : base_url_(std::move(base_url)), api_key_(std::move(api_key)), model_(std::move(model)), http_(std::move(http)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

Client::~Client() = default;

base::Result<std::unique_ptr<EventStream>> Client::ChatCompletionStream(const base::ContextPtr& ctx,
                                                                        ChatCompletionRequest request) const {
  request.Model = model_;
  request.Stream = true;
  std::string body = RZ_TRY_WRAP(MarshalRequest(request), "llmclient: failed to marshal request");

  httpclient::Request req{.method = "POST", .url = base_url_ + "/chat/completions"};
  RZ_TRY_WRAP(CheckURL(req.url), "llmclient: failed to create request");
  req.body = std::move(body);
  req.headers.Set("Content-Type", "application/json");
  if (!api_key_.empty()) req.headers.Set("Authorization", "Bearer " + api_key_);
  req.redirects = httpclient::Redirects::kNone;
  // Compression would hold events back until a compressed block is complete.
  req.decompress = false;

  auto head = std::make_shared<base::Channel<base::Status>>(1);
  auto shared = std::make_shared<EventStream::Shared>(kEventBuffer);
  base::Task reader(ctx, [http = http_, req = std::move(req), head, shared](const base::ContextPtr& task_ctx) {
    ReadAnswer(task_ctx, http, req, head, shared);
  });
  // The task reports exactly once: the answer began, or why it did not.
  std::optional<base::Status> began = head->Receive();
  if (!began || !*began) {
    reader.Join();
    return began ? began->error() : base::Error("llmclient: request failed: no answer");
  }
  return std::unique_ptr<EventStream>(new EventStream(std::move(shared), std::move(reader)));
}

std::unique_ptr<Client> NewClient(std::string base_url, std::string api_key, std::string model) {
  auto http = std::make_shared<httpclient::Client>(httpclient::ClientOptions{.timeout = kRequestTimeout});
  return std::make_unique<Client>(std::move(base_url), std::move(api_key), std::move(model), std::move(http));
}

}  // namespace rezaza::llmclient
