#include "vorn/transport_answer.h"

#include <fmt/format.h>

#include "base/json_codec.h"

namespace rezaza::vorn {

namespace {
constexpr std::string_view kAnswerFoundKind = "vorn.AnswerFound";
}  // namespace

void DecodeJson(base::json::ObjectDecoder& d, RPCError& e) {
  d.Field("code", e.code).Field("message", e.message).Field("data", e.data);
}

void DecodeJson(base::json::ObjectDecoder& d, rpcResponse& r) {
  d.Field("jsonrpc", r.jsonrpc).Field("id", r.id).Field("result", r.result).Field("error", r.error);
}

base::Result<rpcResponse> decodeRPCResponse(std::string_view text) { return base::json::DecodeText<rpcResponse>(text); }

base::Result<base::RawJson> answerOf(rpcResponse response) {
  if (response.error) return response.error->AsError();
  return std::move(response.result);
}

SseAnswerReader::SseAnswerReader(std::int64_t id) : id_(std::to_string(id)), decoder_(kMaxEventLineBytes) {}

base::Status SseAnswerReader::onEvent(const platform::httpclient::SseMessage& event) {
  auto decoded = decodeRPCResponse(event.data);
  // An id written as a JSON string ("1") is not the request's numeric id.
  if (!decoded || decoded->id.bytes() != id_ || (decoded->result.empty() && !decoded->error)) {
    return base::OkStatus();
  }
  answer_ = std::move(*decoded);
  return base::Error::OfKind(kAnswerFoundKind, "answer found");
}

bool SseAnswerReader::Feed(std::string_view data) {
  if (ended_ || answer_) return false;
  // The stream as a whole is held to the result bound: what lies beyond is not read.
  if (data.size() > kMaxResultBytes - fed_) {
    data = data.substr(0, kMaxResultBytes - fed_);
    ended_ = true;
  }
  fed_ += data.size();
  auto st = decoder_.Feed(data, [this](const auto& event) { return onEvent(event); });
  if (!st) ended_ = true;  // the answer, or a line too long: the stream ends here
  return !ended_ && !answer_;
}

base::Result<rpcResponse> SseAnswerReader::Finish() {
  if (!answer_) (void)decoder_.Finish([this](const auto& event) { return onEvent(event); });
  if (!answer_) return base::Error("no JSON-RPC response in event stream");
  return std::move(*answer_);
}

base::Result<base::RawJson> parseSSEResponseForTesting(std::string_view body, std::int64_t id) {
  SseAnswerReader reader(id);
  reader.Feed(body);
  auto answer = reader.Finish();
  if (!answer) return answer.error();
  return answerOf(std::move(*answer));
}

}  // namespace rezaza::vorn
