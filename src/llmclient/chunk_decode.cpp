// Decoding of streamed chunks with simdjson On-Demand: a chunk is parsed on the reading task
// for every line of the answer, so this is the client's hot path.
#include <simdjson.h>

#include <cstring>
#include <string>

#include "llmclient/types.h"

namespace rezaza::llmclient {
namespace {

namespace sj = simdjson::ondemand;

// What makes a chunk unreadable; the reader skips such a chunk, so the text stays short.
base::Error BadChunk(std::string_view what) { return base::Error("invalid chunk: " + std::string(what)); }
// Turns a simdjson error code into the same kind of error as a member of the wrong type, so
// callers handle one form of failure.
base::Error Syntax(simdjson::error_code code) { return BadChunk(simdjson::error_message(code)); }

// An error from the null test itself counts as "not null"; the callers then report the value as
// the wrong kind or let their typed read fail.
bool IsNull(sj::value& v) {
  bool is_null = false;
  return !v.is_null().get(is_null) && is_null;
}

// A string member; null leaves it empty, another kind fails.
base::Status ReadString(sj::value& v, std::string& out) {
  std::string_view s;
  // get() returns an error code, and zero means success, hence the negation. The view points into
  // memory owned by the parser, which the next chunk reuses, so the text is copied into `out`.
  if (!v.get_string().get(s)) {
    out.assign(s);
    return base::OkStatus();
  }
  if (IsNull(v)) return base::OkStatus();
  return BadChunk("a text member holds another kind");
}

// Null is accepted and leaves `out` at the value it had, which for a fresh struct is its default.
base::Status ReadInt(sj::value& v, std::int64_t& out) {
  if (!v.get_int64().get(out)) return base::OkStatus();
  if (IsNull(v)) return base::OkStatus();
  return BadChunk("an integer member holds another kind");
}

// Calls `fn` with each key and value in document order and stops at the first failure, which
// travels up through the nested readers. A null counts as an object without members. On-Demand
// parsing moves forward only, so `fn` must read a value during its call and not keep it for later.
template <class Fn>
base::Status ForEachField(sj::value& v, Fn&& fn) {
  sj::object obj;
  if (v.get_object().get(obj)) {
    if (IsNull(v)) return base::OkStatus();
    return BadChunk("an object member holds another kind");
  }
  for (auto field_result : obj) {
    sj::field field;
    if (auto code = std::move(field_result).get(field)) return Syntax(code);
    std::string_view key;
    if (auto code = field.unescaped_key().get(key)) return Syntax(code);
    sj::value value = field.value();
    // `fn` may return without touching the value, as the readers do for unknown keys; the iterator
    // then skips it.
    if (base::Status st = fn(key, value); !st) return st;
  }
  return base::OkStatus();
}

// The list counterpart of ForEachField, with the same rules: null is an empty list, the first
// failure ends the walk, and elements must be read in place.
template <class Fn>
base::Status ForEachElement(sj::value& v, Fn&& fn) {
  sj::array arr;
  if (v.get_array().get(arr)) {
    if (IsNull(v)) return base::OkStatus();
    return BadChunk("a list member holds another kind");
  }
  for (auto element_result : arr) {
    sj::value element;
    if (auto code = std::move(element_result).get(element)) return Syntax(code);
    if (base::Status st = fn(element); !st) return st;
  }
  return base::OkStatus();
}

base::Status ReadToolCall(sj::value& v, ToolCall& call) {
  return ForEachField(v, [&](std::string_view key, sj::value& m) -> base::Status {
    if (key == "id") return ReadString(m, call.ID);
    if (key == "type") return ReadString(m, call.Type);
    if (key == "index") {
      // Null clears the optional, so "no index" stays distinct from index 0; ReadInt could not
      // express that difference.
      if (IsNull(m)) {
        call.Index.reset();
        return base::OkStatus();
      }
      std::int64_t index = 0;
      if (m.get_int64().get(index)) return BadChunk("a tool call's index is not an integer");
      call.Index = index;
      return base::OkStatus();
    }
    if (key == "function") {
      return ForEachField(m, [&](std::string_view fkey, sj::value& f) -> base::Status {
        if (fkey == "name") return ReadString(f, call.Function.Name);
        if (fkey == "arguments") return ReadString(f, call.Function.Arguments);
        return base::OkStatus();
      });
    }
    return base::OkStatus();
  });
}

base::Status ReadDelta(sj::value& v, DeltaContent& delta) {
  return ForEachField(v, [&](std::string_view key, sj::value& m) -> base::Status {
    if (key == "content") return ReadString(m, delta.Content);
    if (key == "role") return ReadString(m, delta.Role);
    if (key == "tool_calls") {
      // A repeated "tool_calls" key replaces the earlier list instead of adding to it.
      delta.ToolCalls.clear();
      return ForEachElement(m, [&](sj::value& e) -> base::Status {
        ToolCall call;
        if (base::Status st = ReadToolCall(e, call); !st) return st;
        delta.ToolCalls.push_back(std::move(call));
        return base::OkStatus();
      });
    }
    return base::OkStatus();
  });
}

base::Status ReadChoice(sj::value& v, DeltaChoice& choice) {
  return ForEachField(v, [&](std::string_view key, sj::value& m) -> base::Status {
    if (key == "delta") return ReadDelta(m, choice.Delta);
    if (key == "finish_reason") {
      // Null means that no reason was given yet. An empty string, in contrast, is stored as a
      // present but empty reason, which the consumer of the chunk has to test for.
      if (IsNull(m)) {
        choice.FinishReason.reset();
        return base::OkStatus();
      }
      std::string reason;
      if (base::Status st = ReadString(m, reason); !st) return st;
      choice.FinishReason = std::move(reason);
      return base::OkStatus();
    }
    if (key == "index") return ReadInt(m, choice.Index);
    return base::OkStatus();
  });
}

// Fills a local Usage and assigns it only after the whole object was read, so a failure leaves
// `out` untouched. An empty object still yields a present Usage with default counts, while null
// yields none.
base::Status ReadUsage(sj::value& v, std::optional<Usage>& out) {
  if (IsNull(v)) {
    out.reset();
    return base::OkStatus();
  }
  Usage usage;
  base::Status st = ForEachField(v, [&](std::string_view key, sj::value& m) -> base::Status {
    if (key == "prompt_tokens") return ReadInt(m, usage.PromptTokens);
    if (key == "completion_tokens") return ReadInt(m, usage.CompletionTokens);
    if (key == "total_tokens") return ReadInt(m, usage.TotalTokens);
    return base::OkStatus();
  });
  if (!st) return st;
  out = usage;
  return base::OkStatus();
}

// The parser and a padded copy of the line, kept per thread between chunks.
struct ThreadState {
  sj::parser parser;
  std::string buffer;
};
// One state per thread lets decoding run without locks and reuse its memory. A document borrows
// both parser and buffer, so it must be finished before the same thread decodes again.
ThreadState& State() {
  thread_local ThreadState state;
  return state;
}

}  // namespace

base::Result<ChatCompletionChunk> DecodeChunk(std::string_view data) {
  ThreadState& state = State();
  // simdjson may read past the end of the text, so the buffer needs that many spare bytes. It
  // grows but never shrinks, so a line no longer than an earlier one causes no resizing.
  if (state.buffer.size() < data.size() + simdjson::SIMDJSON_PADDING) {
    state.buffer.resize(data.size() + simdjson::SIMDJSON_PADDING);
  }
  std::memcpy(state.buffer.data(), data.data(), data.size());
  sj::document doc;
  // The text length is passed apart from the buffer size, so bytes left behind by a longer earlier
  // line are not parsed as part of this one.
  if (auto code = state.parser.iterate(state.buffer.data(), data.size(), state.buffer.size()).get(doc)) {
    return Syntax(code);
  }
  sj::value root;
  // A bare scalar such as 5 is refused here; an array gets through and is refused by ForEachField,
  // which wants an object.
  if (auto code = doc.get_value().get(root)) return Syntax(code);
  ChatCompletionChunk chunk;
  base::Status st = ForEachField(root, [&](std::string_view key, sj::value& m) -> base::Status {
    if (key == "choices") {
      chunk.Choices.clear();
      return ForEachElement(m, [&](sj::value& e) -> base::Status {
        DeltaChoice choice;
        if (base::Status s = ReadChoice(e, choice); !s) return s;
        chunk.Choices.push_back(std::move(choice));
        return base::OkStatus();
      });
    }
    if (key == "usage") return ReadUsage(m, chunk.Usage);
    return base::OkStatus();
  });
  // The partly filled chunk is dropped on failure. On success it owns copies of its strings, so it
  // outlives the thread's buffer.
  if (!st) return st.error();
  return chunk;
}

}  // namespace rezaza::llmclient
