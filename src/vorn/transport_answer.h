// The JSON-RPC answer of the vorn MCP endpoint, as one body or inside an event stream
// (transport_answer.cpp); internal to the transport.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/raw_json.h"
#include "base/result.h"
#include "platform/httpclient/line_reader.h"
#include "vorn/transport.h"

namespace rezaza::vorn {

struct rpcResponse {
  static constexpr std::string_view kJsonTypeName = "vorn.rpcResponse";
  std::string jsonrpc;
  base::RawJson id;
  base::RawJson result;
  std::optional<RPCError> error;
};

// Decodes one JSON-RPC answer; fails with the decoder's error.
base::Result<rpcResponse> decodeRPCResponse(std::string_view text);
// The answer's raw result, or its RPCError.
base::Result<base::RawJson> answerOf(rpcResponse response);

// Reads an event stream piece by piece until the answer to `id` is found.
class SseAnswerReader {
 public:
  explicit SseAnswerReader(std::int64_t id);
  // False once reading should stop: the answer was found, a line was too long, or the
  // stream has reached kMaxResultBytes.
  bool Feed(std::string_view data);
  // The end of the body: the pending event counts. Then the answer, or
  // "no JSON-RPC response in event stream".
  base::Result<rpcResponse> Finish();

 private:
  base::Status onEvent(const platform::httpclient::SseMessage& event);

  const std::string id_;
  platform::httpclient::SseDecoder decoder_;
  std::size_t fed_ = 0;
  bool ended_ = false;
  std::optional<rpcResponse> answer_;
};

}  // namespace rezaza::vorn
