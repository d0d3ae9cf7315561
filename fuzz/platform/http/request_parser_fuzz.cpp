// Fuzz target for the server's request reading: the request head parser and the chunked
// body decoder. A libFuzzer entry point and, in the unit tests, driven in-process over the
// corpus and a bounded number of mutations.
//
// Beyond "no crash", it checks properties the server relies on:
//   - parsing is deterministic, and a complete head parses the same from its own bytes;
//   - no shorter prefix of a complete head is taken as complete;
//   - no accepted header field holds a CR, LF or NUL, and no accepted head has a folded line;
//   - a chunked body decodes the same whether its bytes come at once or one by one.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/request_parser.h"

namespace {

namespace http = rezaza::platform::http;

constexpr std::size_t kFuzzHeaderLimit = 4096;
constexpr std::size_t kFuzzBodyLimit = 1 << 16;

[[noreturn]] void httpFuzzFail(std::string_view what, std::string_view input) {
  std::fprintf(stderr, "request parser fuzz: %.*s for input of %zu bytes:\n", static_cast<int>(what.size()),
               what.data(), input.size());
  for (unsigned char c : input) std::fprintf(stderr, "\\x%02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

int failureStatus(const rezaza::base::Error& err) {
  const http::ParseFailure* f = rezaza::base::FindDetail<http::ParseFailure>(err);
  return f != nullptr ? f->status : -1;
}

// A comparable summary of one parse: "more", "error <status>" or the head's fields.
std::string summary(const rezaza::base::Result<std::optional<std::pair<std::size_t, http::RequestHead>>>& r) {
  if (!r) return "error " + std::to_string(failureStatus(r.error()));
  if (!*r) return "more";
  const auto& [used, head] = **r;
  std::string s = std::to_string(used) + " " + head.method + " " + head.target + " " + std::to_string(head.version) +
                  (head.keep_alive ? " ka" : "") + (head.chunked ? " chunked" : "") + " " +
                  std::to_string(head.content_length) + (head.expects_continue ? " continue" : "");
  for (const auto& [name, value] : head.headers.fields()) s += "\n" + name + ": " + value;
  return s;
}

// Decodes `body` at once and byte by byte; both must agree.
void checkChunked(std::string_view body, std::string_view input) {
  http::ChunkedDecoder whole(kFuzzBodyLimit, kFuzzHeaderLimit);
  std::string out_whole;
  auto used_whole = whole.Put(body, &out_whole);
  http::ChunkedDecoder bytes(kFuzzBodyLimit, kFuzzHeaderLimit);
  std::string out_bytes;
  std::size_t used_bytes = 0;
  int status_bytes = 0;
  for (std::size_t i = 0; i < body.size() && !bytes.done(); ++i) {
    auto n = bytes.Put(body.substr(i, 1), &out_bytes);
    if (!n) {
      status_bytes = failureStatus(n.error());
      break;
    }
    used_bytes += *n;
  }
  const int status_whole = used_whole ? 0 : failureStatus(used_whole.error());
  if (status_whole != status_bytes) httpFuzzFail("chunked verdict depends on how the bytes arrive", input);
  if (status_whole != 0) return;
  if (whole.done() != bytes.done() || out_whole != out_bytes) httpFuzzFail("chunked body depends on the split", input);
  if (whole.done() && *used_whole != used_bytes) httpFuzzFail("chunked body end depends on the split", input);
  if (out_whole.size() > kFuzzBodyLimit) httpFuzzFail("chunked body beyond its limit", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = http::ParseRequestHead(input, kFuzzHeaderLimit);
  const std::string first = summary(parsed);
  if (summary(http::ParseRequestHead(input, kFuzzHeaderLimit)) != first) httpFuzzFail("parse not deterministic", input);
  if (!parsed || !*parsed) return 0;
  const auto& [used, head] = **parsed;
  if (used == 0 || used > size) httpFuzzFail("head length out of range", input);
  if (summary(http::ParseRequestHead(input.substr(0, used), kFuzzHeaderLimit)) != first) {
    httpFuzzFail("head parses differently from its own bytes", input);
  }
  auto shorter = http::ParseRequestHead(input.substr(0, used - 1), kFuzzHeaderLimit);
  if (shorter && *shorter) httpFuzzFail("a shorter prefix is a complete head", input);
  if (head.method.empty()) httpFuzzFail("empty method", input);
  for (const auto& [name, value] : head.headers.fields()) {
    if (name.find_first_of(std::string_view("\r\n\0:", 4)) != std::string::npos ||
        value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      httpFuzzFail("header field holds a line break", input);
    }
  }
  const std::string_view raw = input.substr(0, used);
  for (std::size_t i = raw.find('\n'); i != std::string_view::npos && i + 1 < raw.size(); i = raw.find('\n', i + 1)) {
    if (raw[i + 1] == ' ' || raw[i + 1] == '\t') httpFuzzFail("folded line accepted", input);
  }
  if (head.chunked) checkChunked(input.substr(used), input);
  return 0;
}
