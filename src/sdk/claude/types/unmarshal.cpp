/*
 * Turns one line of JSON into a typed message record, or one JSON text into a content block, using
 * simdjson's On-Demand reader. A line first gets a full syntax check, then a short pass that reads
 * only `type` and `subtype`, and after a rewind a second pass in which the decoder for that kind
 * fills a fresh record. The user and assistant decoders pass their content lists to a block
 * decoder, which likewise reads each object once for its type and again for its fields. Unfamiliar
 * types are not errors: messages fall back to SystemMessage and blocks to UnknownBlock. The
 * parsers are shared by everything on a thread, so one document must be finished before the next
 * begins.
 */
#include "sdk/claude/types/unmarshal.h"

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/utf8.h"
#include "sdk/claude/types/errors.h"
#include "sdk/claude/types/ondemand_decode.h"

namespace rezaza::sdk::claude::types {
namespace {

namespace sj = simdjson::ondemand;
using base::OkStatus;
using base::Status;
using decode::ForEachField;

// simdjson loads whole chunks and may touch up to SIMDJSON_PADDING bytes past the end of the text.
// If a library update asks for more than kLinePadding offers, the build stops here instead of
// every padded caller coming up short.
static_assert(kLinePadding >= simdjson::SIMDJSON_PADDING);

// Every thread parses with its own parser; the parser keeps its buffers between lines.
sj::parser& ThreadParser() {
  // A parser serves one On-Demand document at a time: the next `iterate` invalidates the earlier
  // document and any string views taken from it. DecodeLine and UnmarshalContentBlock share this
  // parser, so neither may be started on a thread while the other is still walking its document.
  thread_local sj::parser parser;
  return parser;
}

// The On-Demand reader checks only what it reads: a member the decoder skips is not
// looked at beyond its brackets, so `"x":tru` there would pass. The DOM parser checks the
// whole text (and only within its length: its verdict never depends on the padding).
simdjson::dom::parser& ThreadValidator() {
  // DecodeLine uses only the error code of this parser and drops the tree it builds. One instance
  // per thread lets its buffers be reused without locking.
  thread_local simdjson::dom::parser parser;
  return parser;
}

// Leaves the enclosing function, or the enclosing lambda, with the status when `expr` fails. It is
// for decoders that still have work to do after their field loop; the others return the loop's
// status directly. The do/while makes it one statement, usable in an unbraced `if`.
#define RZ_DECODE(expr)              \
  do {                               \
    ::rezaza::base::Status s_ = (expr); \
    if (!s_) return s_;              \
  } while (0)

// ---- Content blocks -------------------------------------------------------------------

base::Result<ContentBlockPtr> DecodeKnownBlock(sj::object& obj, std::string_view type) {
  // The first pass left `obj` at its end, so it is reset before the fields are read again. `read`
  // holds a reference to `block`, which is why the pointer is moved into the result only after the
  // loop is done.
  auto fields = [&](auto& block, auto&& read) -> base::Result<ContentBlockPtr> {
    if (auto code = obj.reset().error()) return decode::SyntaxError(code);
    Status status = ForEachField(obj, read);
    if (!status) return status.error();
    return ContentBlockPtr(std::move(block));
  };
  if (type == "text") {
    auto block = std::make_shared<TextBlock>();
    return fields(block, [&](std::string_view key, sj::value& v) -> Status {
      if (key == "type") return decode::ReadString(v, key, block->Type);
      if (key == "text") return decode::ReadString(v, key, block->Text);
      return OkStatus();
    });
  }
  if (type == "thinking") {
    auto block = std::make_shared<ThinkingBlock>();
    return fields(block, [&](std::string_view key, sj::value& v) -> Status {
      if (key == "type") return decode::ReadString(v, key, block->Type);
      if (key == "thinking") return decode::ReadString(v, key, block->Thinking);
      if (key == "signature") return decode::ReadString(v, key, block->Signature);
      return OkStatus();
    });
  }
  // Both kinds carry the same four members but need different record types, so the generic lambda
  // is instantiated once for each.
  if (type == "tool_use" || type == "server_tool_use") {
    auto read_use = [&](auto& block) {
      return fields(block, [&](std::string_view key, sj::value& v) -> Status {
        if (key == "type") return decode::ReadString(v, key, block->Type);
        if (key == "id") return decode::ReadString(v, key, block->ID);
        if (key == "name") return decode::ReadString(v, key, block->Name);
        if (key == "input") return decode::ReadMap(v, key, block->Input);
        return OkStatus();
      });
    };
    if (type == "tool_use") {
      auto block = std::make_shared<ToolUseBlock>();
      return read_use(block);
    }
    auto block = std::make_shared<ServerToolUseBlock>();
    return read_use(block);
  }
  if (type == "tool_result") {
    auto block = std::make_shared<ToolResultBlock>();
    return fields(block, [&](std::string_view key, sj::value& v) -> Status {
      if (key == "type") return decode::ReadString(v, key, block->Type);
      if (key == "tool_use_id") return decode::ReadString(v, key, block->ToolUseID);
      if (key == "content") return decode::ReadAny(v, key, block->Content);
      if (key == "is_error") return decode::ReadOptBool(v, key, block->IsError);
      return OkStatus();
    });
  }
  // No test here: what is left must be `server_tool_result`, because DecodeBlock calls this
  // function only for types that KnownBlockFailure lists. A type added there without a branch
  // above would be read as a ServerToolResultBlock.
  auto block = std::make_shared<ServerToolResultBlock>();
  return fields(block, [&](std::string_view key, sj::value& v) -> Status {
    if (key == "type") return decode::ReadString(v, key, block->Type);
    if (key == "tool_use_id") return decode::ReadString(v, key, block->ToolUseID);
    if (key == "content") return decode::ReadAny(v, key, block->Content);
    return OkStatus();
  });
}

// Serves both as the error text and as the test for a known type: an empty result sends
// DecodeBlock down the UnknownBlock path. The list has to match the branches of DecodeKnownBlock.
std::string_view KnownBlockFailure(std::string_view type) {
  if (type == "text") return "failed to unmarshal text block";
  if (type == "thinking") return "failed to unmarshal thinking block";
  if (type == "tool_use") return "failed to unmarshal tool_use block";
  if (type == "tool_result") return "failed to unmarshal tool_result block";
  if (type == "server_tool_use") return "failed to unmarshal server_tool_use block";
  if (type == "server_tool_result") return "failed to unmarshal server_tool_result block";
  return {};
}

// Reads one block in two passes, since `type` may stand after the fields whose meaning it decides.
// A failure before the type is known reports kProbeFailure; a later one reports the text for that
// type. Both carry the raw block where it could be obtained.
base::Result<ContentBlockPtr> DecodeBlock(sj::value& v) {
  constexpr std::string_view kProbeFailure = "failed to determine content block type";
  if (decode::IsNull(v)) return NewMessageParseError("content block missing type field", "");
  sj::json_type kind;
  if (auto code = v.type().get(kind)) return NewJSONDecodeError(std::string(kProbeFailure), "", decode::SyntaxError(code));
  if (kind != sj::json_type::object) {
    base::Error cause = decode::KindError("content block", "object", v);
    auto raw = decode::RawText(v);
    return NewJSONDecodeError(std::string(kProbeFailure), raw ? std::string(*raw) : std::string(), cause);
  }
  sj::object obj;
  std::string_view raw;
  if (auto code = v.get_object().get(obj)) return NewJSONDecodeError(std::string(kProbeFailure), "", decode::SyntaxError(code));
  // `raw` views the input text itself, not the parser's string buffer, so it stays valid through
  // the resets below and can be quoted in errors or kept in an UnknownBlock.
  if (auto code = obj.raw_json().get(raw)) return NewJSONDecodeError(std::string(kProbeFailure), "", decode::SyntaxError(code));
  // raw_json runs up to the next token, so white space between the closing brace and a following
  // comma or bracket comes along. For `[{"type":"x"} , 1]` the view is `{"type":"x"} ` and the
  // loop cuts it back to the brace.
  while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\n' || raw.back() == '\r')) {
    raw.remove_suffix(1);
  }
  // Taking the raw text moved the reader past the object; without this reset the search for `type`
  // would find nothing to read.
  if (auto code = obj.reset().error()) {
    return NewJSONDecodeError(std::string(kProbeFailure), std::string(raw), decode::SyntaxError(code));
  }
  std::string type;
  Status probed = ForEachField(obj, [&](std::string_view key, sj::value& value) -> Status {
    if (key == "type") return decode::ReadString(value, key, type);
    return OkStatus();
  });
  if (!probed) return NewJSONDecodeError(std::string(kProbeFailure), std::string(raw), probed.error());
  // A missing `type` and an empty string end up the same here, and both are reported as a missing
  // field.
  if (type.empty()) return NewMessageParseError("content block missing type field", "");

  std::string_view failure = KnownBlockFailure(type);
  // A type with no record of its own keeps its name and its JSON text, so a caller can still see
  // or forward the block.
  if (failure.empty()) {
    auto block = std::make_shared<UnknownBlock>();
    block->Type = std::move(type);
    block->Raw.assign(raw);
    return ContentBlockPtr(std::move(block));
  }
  auto block = DecodeKnownBlock(obj, type);
  if (!block) return NewJSONDecodeError(std::string(failure), std::string(raw), block.error());
  return block;
}

// A list of raw blocks, each turned into its record; the first block error is returned.
base::Result<ContentBlocks> DecodeBlockList(sj::array& arr) {
  ContentBlocks blocks;
  for (auto element_result : arr) {
    sj::value element;
    if (auto code = std::move(element_result).get(element)) return decode::SyntaxError(code);
    // A null or non-object element is an error in DecodeBlock and so fails the whole list; blocks
    // decoded before it are dropped. An empty array gives an empty list.
    auto block = DecodeBlock(element);
    if (!block) return block.error();
    blocks.push_back(std::move(*block));
  }
  return blocks;
}

// ---- User messages ---------------------------------------------------------------------

using UserContent = std::variant<std::string, ContentBlocks>;

// A content source of a user message: a text (null reads as empty text) or a list of blocks.
base::Result<UserContent> DecodeUserContent(sj::value& v) {
  if (decode::IsNull(v)) return UserContent(std::string());
  std::string_view text;
  // simdjson's `get` returns an error code that is zero on success, so `!` means the value was a
  // string. A wrong-type error leaves the value unread, which allows the array attempt below. The
  // text is copied because the view lives in the parser's buffer only until that is reused.
  if (!v.get_string().get(text)) return UserContent(std::string(text));
  sj::array arr;
  if (v.get_array().get(arr)) return base::Error("content must be string or array of content blocks");
  auto blocks = DecodeBlockList(arr);
  if (!blocks) return blocks.error();
  return UserContent(std::move(*blocks));
}

// One content candidate, decoded as soon as it is met because the parser reads forward
// only; which candidate counts is decided once the whole line is read.
// `value` is read only when `present`; its empty default costs no error text per line.
template <class T>
struct Candidate {
  bool present = false;
  base::Result<T> value = T();
};

// Content may sit at the top level or inside `message`, in either order, and the nested one is
// preferred. Both are decoded into candidates and compared after the loop. A message with neither
// is an error, unlike in DecodeAssistant.
Status DecodeUser(sj::object& obj, UserMessage& m) {
  Candidate<UserContent> top, nested;
  bool message_present = false;
  std::optional<std::string> nested_parent;
  Status status = ForEachField(obj, [&](std::string_view key, sj::value& v) -> Status {
    if (key == "type") return decode::ReadString(v, key, m.Type);
    if (key == "parent_tool_use_id") return decode::ReadOptString(v, key, m.ParentToolUseID);
    if (key == "uuid") return decode::ReadOptString(v, key, m.UUID);
    if (key == "content") {
      // A decoding error is stored, not returned, because this candidate may lose. In
      // `{"content":5,"message":{"content":"hi"}}` the 5 is no valid content, yet the message
      // decodes with the text "hi".
      top.present = true;
      top.value = DecodeUserContent(v);
      return OkStatus();
    }
    // An object goes to ToolUseResult and a string to ToolUseResultText, and setting one clears
    // the other, so a repeated key never leaves both filled. A value of any other kind, null
    // included, is ignored and changes neither.
    if (key == "tool_use_result") {
      sj::json_type kind;
      if (v.type().get(kind)) return OkStatus();
      if (kind == sj::json_type::object) {
        m.ToolUseResultText.reset();
        return decode::ReadAny(v, key, m.ToolUseResult);
      }
      std::string_view text;
      if (kind == sj::json_type::string && !v.get_string().get(text)) {
        m.ToolUseResult = JsonValue();
        m.ToolUseResultText.emplace(text);
      }
      return OkStatus();
    }
    if (key == "message") {
      // A null `message` counts as none and also undoes an earlier `message` in the same line.
      if (decode::IsNull(v)) {
        message_present = false;
        nested = {};
        nested_parent.reset();
        return OkStatus();
      }
      sj::object inner;
      if (v.get_object().get(inner)) return decode::KindError(key, "object", v);
      // With a repeated `message` the last one replaces the earlier one as a whole: the candidates
      // are cleared so that content from the first cannot mix with a parent id from the second.
      message_present = true;
      nested = {};
      nested_parent.reset();
      return ForEachField(inner, [&](std::string_view inner_key, sj::value& iv) -> Status {
        if (inner_key == "content") {
          nested.present = true;
          nested.value = DecodeUserContent(iv);
        } else if (inner_key == "parent_tool_use_id") {
          std::string parent;
          // A parent id that cannot be read is passed over without failing the message, and the
          // top-level value then stands.
          if (decode::ReadString(iv, inner_key, parent)) nested_parent = std::move(parent);
        }
        return OkStatus();
      });
    }
    return OkStatus();
  });
  if (!status) return status;
  // Done after the loop so that the nested id wins wherever `message` stood in the line.
  if (message_present && nested_parent) m.ParentToolUseID = std::move(nested_parent);
  // Nested content first, then top-level content, then nothing. A nested candidate that is present
  // but failed is still the one chosen, so its error is returned and the top-level content does
  // not step in for it.
  Candidate<UserContent>* source = message_present && nested.present ? &nested : top.present ? &top : nullptr;
  if (source == nullptr) return base::Error("missing content field");
  if (!source->value) return source->value.error();
  m.Content = std::move(*source->value);
  return OkStatus();
}

// ---- Assistant messages ----------------------------------------------------------------

Status ReadAssistantError(sj::value& v, std::string_view key, std::optional<AssistantMessageError>& out) {
  // Accepts two shapes of error: a plain text or an object. Null clears the field, and any other
  // kind is an error.
  if (decode::IsNull(v)) {
    out.reset();
    return OkStatus();
  }
  std::string_view text;
  if (!v.get_string().get(text)) {
    // A plain text carries no type, so "error" is filled in: `"error":"busy"` becomes Type "error"
    // with Message "busy".
    out = AssistantMessageError{.Type = "error", .Message = std::string(text)};
    return OkStatus();
  }
  sj::object obj;
  if (v.get_object().get(obj)) return decode::KindError(key, "object", v);
  // Filled locally and moved out at the end, so a failure halfway leaves `out` as it was.
  AssistantMessageError err;
  RZ_DECODE(ForEachField(obj, [&](std::string_view k, sj::value& fv) -> Status {
    if (k == "type") return decode::ReadString(fv, k, err.Type);
    if (k == "message") return decode::ReadString(fv, k, err.Message);
    return OkStatus();
  }));
  out = std::move(err);
  return OkStatus();
}

// Picks between top-level and nested content as DecodeUser does, but with other rules for null,
// wrong kinds and absence. Top-level null counts as absent and a wrong kind there is an error;
// nested null counts as an empty list and a wrong kind there is ignored.
Status DecodeAssistant(sj::object& obj, AssistantMessage& m) {
  Candidate<ContentBlocks> top, nested;
  bool message_present = false;
  std::optional<std::string> nested_model;
  Status status = ForEachField(obj, [&](std::string_view key, sj::value& v) -> Status {
    if (key == "type") return decode::ReadString(v, key, m.Type);
    if (key == "model") return decode::ReadString(v, key, m.Model);
    if (key == "parent_tool_use_id") return decode::ReadOptString(v, key, m.ParentToolUseID);
    if (key == "error") return ReadAssistantError(v, key, m.Error);
    if (key == "usage") return decode::ReadMap(v, key, m.Usage);
    if (key == "message_id") return decode::ReadOptString(v, key, m.MessageID);
    if (key == "stop_reason") return decode::ReadOptString(v, key, m.StopReason);
    if (key == "session_id") return decode::ReadOptString(v, key, m.SessionID);
    if (key == "uuid") return decode::ReadOptString(v, key, m.UUID);
    if (key == "content") {
      if (decode::IsNull(v)) {
        top = {};
        return OkStatus();
      }
      sj::array arr;
      // This check is not deferred: a top-level `content` that is no array fails the message even
      // if `message` holds good content. Errors inside the blocks are stored in the candidate and
      // matter only if it is chosen.
      if (v.get_array().get(arr)) return decode::KindError(key, "array", v);
      top.present = true;
      top.value = DecodeBlockList(arr);
      return OkStatus();
    }
    if (key == "message") {
      if (decode::IsNull(v)) {
        message_present = false;
        nested = {};
        nested_model.reset();
        return OkStatus();
      }
      sj::object inner;
      if (v.get_object().get(inner)) return decode::KindError(key, "object", v);
      message_present = true;
      nested = {};
      nested_model.reset();
      return ForEachField(inner, [&](std::string_view inner_key, sj::value& iv) -> Status {
        if (inner_key == "content") {
          // Null counts as present here, so it beats the top level:
          // `{"content":[A],"message":{"content":null}}` gives an empty list, not A.
          if (decode::IsNull(iv)) {
            nested.present = true;
            nested.value = ContentBlocks();
            return OkStatus();
          }
          sj::array arr;
          if (!iv.get_array().get(arr)) {
            nested.present = true;
            nested.value = DecodeBlockList(arr);
          } else {
            // Nested content of another kind withdraws the candidate, so the top-level list is
            // used: with `"message":{"content":"x"}` beside `"content":[A]` the result is A.
            nested = {};
          }
        } else if (inner_key == "model") {
          std::string model;
          if (decode::ReadString(iv, inner_key, model)) nested_model = std::move(model);
        }
        return OkStatus();
      });
    }
    return OkStatus();
  });
  if (!status) return status;
  // The nested model replaces the top-level one whichever came first; without a readable nested
  // one, the top-level value stays.
  if (message_present && nested_model) m.Model = std::move(*nested_model);
  Candidate<ContentBlocks>* source = message_present && nested.present ? &nested : top.present ? &top : nullptr;
  // An assistant message may come without content; its list is then left as the record was
  // created.
  if (source == nullptr) return OkStatus();
  if (!source->value) return source->value.error();
  m.Content = std::move(*source->value);
  return OkStatus();
}

// ---- System messages -------------------------------------------------------------------

Status DecodeSystem(sj::object& obj, SystemMessage& m) {
  // Gathers the members that have no field of their own. They are merged after the loop because
  // `data` may come later in the line than they do.
  std::vector<std::pair<std::string, Json>> extra;
  RZ_DECODE(ForEachField(obj, [&](std::string_view key, sj::value& v) -> Status {
    if (key == "type") return decode::ReadString(v, key, m.Type);
    if (key == "subtype") return decode::ReadString(v, key, m.Subtype);
    if (key == "data") return decode::ReadMap(v, key, m.Data);
    if (key == "response") return decode::ReadMap(v, key, m.Response);
    if (key == "request") return decode::ReadMap(v, key, m.Request);
    if (key == "request_id") return decode::ReadString(v, key, m.RequestID);
    // Every other key is kept in Data; a value that does not decode is skipped.
    if (auto value = decode::ToJson(v)) extra.emplace_back(std::string(key), std::move(*value));
    return OkStatus();
  }));
  if (extra.empty()) return OkStatus();
  std::vector<std::pair<std::string, Json>> merged;
  if (m.Data.has_value()) {
    for (const auto& [key, value] : m.Data.get().items()) merged.emplace_back(key, value);
  }
  // The first `own` entries of `merged` come from the message's own `data`. They win over a
  // top-level member of the same name, and only this front part is searched below.
  const std::size_t own = merged.size();
  // The sort must be stable: equal keys stay in the order of the line, which lets the loop below
  // keep the last of them.
  std::stable_sort(extra.begin(), extra.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Extras b=1, a=2, b=3 sort to a=2, b=1, b=3. The first b is skipped because another b follows,
  // leaving a=2 and b=3. If `data` already has an `a`, the extra a=2 is dropped too, and only b=3
  // is added.
  for (std::size_t i = 0; i < extra.size(); ++i) {
    if (i + 1 < extra.size() && extra[i + 1].first == extra[i].first) continue;  // the last one counts
    bool held = false;
    for (std::size_t j = 0; j < own && !held; ++j) held = merged[j].first == extra[i].first;
    if (!held) merged.push_back(std::move(extra[i]));
  }
  // Puts the members of `data` and the extras into one key order, as each group was only appended
  // to the other.
  std::stable_sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json data = Json::object();
  // Entries are appended straight to the underlying container, with no lookup or ordering on
  // insertion. That is why duplicates are removed and keys sorted beforehand.
  auto& fields = static_cast<Json::object_t::Container&>(data.get_ref<Json::object_t&>());
  fields.reserve(merged.size());
  for (auto& [key, value] : merged) fields.emplace_back(std::move(key), std::move(value));
  m.Data = JsonValue(std::move(data));
  return OkStatus();
}

// ---- The other kinds -------------------------------------------------------------------

Status DecodeResult(sj::object& obj, ResultMessage& m) {
  // One flat pass with no work afterwards, so the status of the loop is the status of the record.
  // Unknown keys are accepted and dropped, unlike in DecodeSystem, which keeps them.
  return ForEachField(obj, [&](std::string_view key, sj::value& v) -> Status {
    if (key == "type") return decode::ReadString(v, key, m.Type);
    if (key == "subtype") return decode::ReadString(v, key, m.Subtype);
    if (key == "duration_ms") return decode::ReadInt64(v, key, m.DurationMs);
    if (key == "duration_api_ms") return decode::ReadInt64(v, key, m.DurationAPIMs);
    if (key == "is_error") return decode::ReadBool(v, key, m.IsError);
    if (key == "num_turns") return decode::ReadInt64(v, key, m.NumTurns);
    if (key == "session_id") return decode::ReadString(v, key, m.SessionID);
    if (key == "total_cost_usd") return decode::ReadOptDouble(v, key, m.TotalCostUSD);
    if (key == "usage") return decode::ReadMap(v, key, m.Usage);
    if (key == "result") return decode::ReadOptString(v, key, m.Result);
    if (key == "stop_reason") return decode::ReadOptString(v, key, m.StopReason);
    if (key == "structured_output") return decode::ReadAny(v, key, m.StructuredOutput);
    // The CLI writes "modelUsage"; the first of the two spellings with a value wins.
    if (key == "model_usage" || key == "modelUsage") {
      if (m.ModelUsage.has_value()) return OkStatus();
      return decode::ReadMap(v, key, m.ModelUsage);
    }
    if (key == "permission_denials") return decode::ReadAnyList(v, key, m.PermissionDenials);
    if (key == "uuid") return decode::ReadOptString(v, key, m.UUID);
    return OkStatus();
  });
}

// The inner `event` is kept as a generic map; its own type is not looked at here.
Status DecodeStreamEvent(sj::object& obj, StreamEvent& m) {
  return ForEachField(obj, [&](std::string_view key, sj::value& v) -> Status {
    if (key == "type") return decode::ReadString(v, key, m.Type);
    if (key == "uuid") return decode::ReadString(v, key, m.UUID);
    if (key == "session_id") return decode::ReadString(v, key, m.SessionID);
    if (key == "event") return decode::ReadMap(v, key, m.Event);
    if (key == "parent_tool_use_id") return decode::ReadOptString(v, key, m.ParentToolUseID);
    return OkStatus();
  });
}

// Null clears the field and a non-object is an error. The fields go into a local record first, so
// `out` changes only when the whole object has been read.
Status ReadRateLimitInfo(sj::value& v, std::string_view key, std::optional<RateLimitInfo>& out) {
  if (decode::IsNull(v)) {
    out.reset();
    return OkStatus();
  }
  sj::object obj;
  if (v.get_object().get(obj)) return decode::KindError(key, "object", v);
  RateLimitInfo info;
  RZ_DECODE(ForEachField(obj, [&](std::string_view k, sj::value& fv) -> Status {
    if (k == "status") return decode::ReadString(fv, k, info.Status);
    if (k == "resets_at") return decode::ReadOptString(fv, k, info.ResetsAt);
    if (k == "rate_limit_type") return decode::ReadString(fv, k, info.RateLimitType);
    if (k == "utilization") return decode::ReadOptDouble(fv, k, info.Utilization);
    if (k == "overage_status") return decode::ReadOptString(fv, k, info.OverageStatus);
    if (k == "overage_resets_at") return decode::ReadOptString(fv, k, info.OverageResetsAt);
    if (k == "overage_disabled_reason") return decode::ReadOptString(fv, k, info.OverageDisabledReason);
    if (k == "raw") return decode::ReadMap(fv, k, info.Raw);
    return OkStatus();
  }));
  out = std::move(info);
  return OkStatus();
}

// The limits sit in a nested object, which ReadRateLimitInfo reads while this loop stands on that
// member.
Status DecodeRateLimit(sj::object& obj, RateLimitEvent& m) {
  return ForEachField(obj, [&](std::string_view key, sj::value& v) -> Status {
    if (key == "type") return decode::ReadString(v, key, m.Type);
    if (key == "rate_limit_info") return ReadRateLimitInfo(v, key, m.RateLimitInfo);
    if (key == "uuid") return decode::ReadOptString(v, key, m.UUID);
    if (key == "session_id") return decode::ReadOptString(v, key, m.SessionID);
    return OkStatus();
  });
}

// One of the members is itself named `key`; it is read with ReadAny, while the others must be
// strings.
Status DecodeMirrorError(sj::object& obj, MirrorErrorMessage& m) {
  return ForEachField(obj, [&](std::string_view key, sj::value& v) -> Status {
    if (key == "type") return decode::ReadString(v, key, m.Type);
    if (key == "key") return decode::ReadAny(v, key, m.Key);
    if (key == "error") return decode::ReadString(v, key, m.Error);
    if (key == "message") return decode::ReadString(v, key, m.Message);
    return OkStatus();
  });
}

// `data` is kept as a generic map, so its contents can vary by hook without a change here.
Status DecodeHookEvent(sj::object& obj, HookEventMessage& m) {
  return ForEachField(obj, [&](std::string_view key, sj::value& v) -> Status {
    if (key == "type") return decode::ReadString(v, key, m.Type);
    if (key == "event") return decode::ReadString(v, key, m.Event);
    if (key == "hook_name") return decode::ReadString(v, key, m.HookName);
    if (key == "data") return decode::ReadMap(v, key, m.Data);
    if (key == "session_id") return decode::ReadString(v, key, m.SessionID);
    return OkStatus();
  });
}

// Reached both for `"type":"task_started"` and for a system message with that subtype; in the
// second case Type becomes "system". The same holds for the other task decoders.
Status DecodeTaskStarted(sj::object& obj, TaskStartedMessage& m) {
  return ForEachField(obj, [&](std::string_view key, sj::value& v) -> Status {
    if (key == "type") return decode::ReadString(v, key, m.Type);
    if (key == "task_id") return decode::ReadString(v, key, m.TaskID);
    if (key == "session_id") return decode::ReadString(v, key, m.SessionID);
    return OkStatus();
  });
}

Status DecodeTaskProgress(sj::object& obj, TaskProgressMessage& m) {
  return ForEachField(obj, [&](std::string_view key, sj::value& v) -> Status {
    if (key == "type") return decode::ReadString(v, key, m.Type);
    if (key == "task_id") return decode::ReadString(v, key, m.TaskID);
    if (key == "session_id") return decode::ReadString(v, key, m.SessionID);
    if (key == "data") return decode::ReadMap(v, key, m.Data);
    return OkStatus();
  });
}

// Same contract as ReadRateLimitInfo: null clears, another kind fails, and `out` is written only
// after every counter was read.
Status ReadTaskUsage(sj::value& v, std::string_view key, std::optional<TaskUsage>& out) {
  if (decode::IsNull(v)) {
    out.reset();
    return OkStatus();
  }
  sj::object obj;
  if (v.get_object().get(obj)) return decode::KindError(key, "object", v);
  TaskUsage usage;
  RZ_DECODE(ForEachField(obj, [&](std::string_view k, sj::value& fv) -> Status {
    if (k == "total_tokens") return decode::ReadInt64(fv, k, usage.TotalTokens);
    if (k == "tool_uses") return decode::ReadInt64(fv, k, usage.ToolUses);
    if (k == "duration_ms") return decode::ReadInt64(fv, k, usage.DurationMs);
    return OkStatus();
  }));
  out = usage;
  return OkStatus();
}

// `usage` goes through ReadTaskUsage because it has a fixed shape; `data` does not and stays a
// map.
Status DecodeTaskNotification(sj::object& obj, TaskNotificationMessage& m) {
  return ForEachField(obj, [&](std::string_view key, sj::value& v) -> Status {
    if (key == "type") return decode::ReadString(v, key, m.Type);
    if (key == "task_id") return decode::ReadString(v, key, m.TaskID);
    if (key == "status") return decode::ReadString(v, key, m.Status);
    if (key == "session_id") return decode::ReadString(v, key, m.SessionID);
    if (key == "usage") return ReadTaskUsage(v, key, m.Usage);
    if (key == "error") return decode::ReadOptString(v, key, m.Error);
    if (key == "data") return decode::ReadMap(v, key, m.Data);
    return OkStatus();
  });
}

// Copies the status out of the patch once the fields are in, so callers need not search the map
// for it.
Status DecodeTaskUpdated(sj::object& obj, TaskUpdatedMessage& m) {
  RZ_DECODE(ForEachField(obj, [&](std::string_view key, sj::value& v) -> Status {
    if (key == "type") return decode::ReadString(v, key, m.Type);
    if (key == "subtype") return decode::ReadString(v, key, m.Subtype);
    if (key == "task_id") return decode::ReadString(v, key, m.TaskID);
    if (key == "patch") return decode::ReadMap(v, key, m.Patch);
    if (key == "session_id") return decode::ReadString(v, key, m.SessionID);
    if (key == "uuid") return decode::ReadString(v, key, m.UUID);
    return OkStatus();
  }));
  // Runs after the loop because it needs the final `patch`. Without an object, or with a `status`
  // that is missing or not a string, Status keeps its initial value and no error is raised.
  if (m.Patch.is_object()) {
    auto it = m.Patch.get().find("status");
    if (it != m.Patch.get().end() && it->is_string()) m.Status = it->get<std::string>();
  }
  return OkStatus();
}

// ---- Dispatch --------------------------------------------------------------------------

template <class Record, class Decoder>
base::Result<MessagePtr> DecodeAs(sj::object& obj, std::string_view line, std::string_view failure,
                                  Decoder decoder) {
  // Shared frame of all message kinds: create the record, let the decoder fill it, and wrap a
  // failure with the text for that kind and the full line. A partly filled record is never handed
  // out.
  auto record = std::make_shared<Record>();
  Status status = decoder(obj, *record);
  if (!status) return NewJSONDecodeError(std::string(failure), std::string(line), status.error());
  return MessagePtr(std::move(record));
}

// Expects a name that IsTaskType accepts. The last return has no test, so any other name would be
// decoded as a task update.
base::Result<MessagePtr> DecodeTask(sj::object& obj, std::string_view line, std::string_view task_type) {
  if (task_type == "task_started") {
    return DecodeAs<TaskStartedMessage>(obj, line, "failed to unmarshal task started message", DecodeTaskStarted);
  }
  if (task_type == "task_progress") {
    return DecodeAs<TaskProgressMessage>(obj, line, "failed to unmarshal task progress message", DecodeTaskProgress);
  }
  if (task_type == "task_notification") {
    return DecodeAs<TaskNotificationMessage>(obj, line, "failed to unmarshal task notification message",
                                             DecodeTaskNotification);
  }
  return DecodeAs<TaskUpdatedMessage>(obj, line, "failed to unmarshal task updated message", DecodeTaskUpdated);
}

// Has to list the same names as DecodeTask; DecodeLine applies it to `type` and, for system
// messages, to `subtype`.
bool IsTaskType(std::string_view type) {
  return type == "task_started" || type == "task_progress" || type == "task_notification" || type == "task_updated";
}

// Decodes one line. `input` is the text that is parsed, while `line` is only quoted in errors; the
// two differ when ParseLine passes in a repaired copy.
base::Result<MessagePtr> DecodeLine(simdjson::padded_string_view input, std::string_view line) {
  constexpr std::string_view kProbeFailure = "failed to determine message type";
  auto probe_failure = [&](base::Error cause) {
    return NewJSONDecodeError(std::string(kProbeFailure), std::string(line), std::move(cause));
  };
  // `false` tells the parser not to make a padded copy, and the capacity is not passed to it, so
  // the padding has to be there already. This check comes first because the passes below skip over
  // members they do not need.
  if (auto code = ThreadValidator().parse(input.data(), input.length(), false).error()) {
    return probe_failure(decode::SyntaxError(code));
  }
  sj::parser& parser = ThreadParser();
  sj::document doc;
  if (auto code = parser.iterate(input).get(doc)) return probe_failure(decode::SyntaxError(code));

  // Step 1: only `type` and `subtype`, as texts.
  std::string type, subtype;
  {
    sj::object obj;
    // Two failures are told apart here: if even the kind cannot be read, the text is broken;
    // otherwise it is a value such as `[1]` or `"x"`, which is no message.
    if (doc.get_object().get(obj)) {
      sj::json_type kind;
      if (auto code = doc.type().get(kind)) return probe_failure(decode::SyntaxError(code));
      return probe_failure(base::Error("json: cannot decode a message from a JSON value that is not an object"));
    }
    Status probed = ForEachField(obj, [&](std::string_view key, sj::value& v) -> Status {
      if (key == "type") return decode::ReadString(v, key, type);
      if (key == "subtype") return decode::ReadString(v, key, subtype);
      return OkStatus();
    });
    if (!probed) return probe_failure(probed.error());
    const char* trailing = nullptr;
    // Once the document is used up, current_location returns an error. Success therefore means
    // that something follows the closing brace, as in `{} 1`.
    if (!doc.current_location().get(trailing)) {
      return probe_failure(base::Error("invalid JSON: invalid character after top-level value"));
    }
  }

  // Step 2: the whole line into the chosen record.
  doc.rewind();
  // The rewind ended the use of the first pass's object, so a new one is taken. `type` and
  // `subtype` are owned strings and survive it.
  sj::object obj;
  if (auto code = doc.get_object().get(obj)) return probe_failure(decode::SyntaxError(code));

  if (type == "user") return DecodeAs<UserMessage>(obj, line, "failed to unmarshal user message", DecodeUser);
  if (type == "assistant") {
    return DecodeAs<AssistantMessage>(obj, line, "failed to unmarshal assistant message", DecodeAssistant);
  }
  if (type == "result") return DecodeAs<ResultMessage>(obj, line, "failed to unmarshal result message", DecodeResult);
  if (type == "stream_event") {
    return DecodeAs<StreamEvent>(obj, line, "failed to unmarshal stream event", DecodeStreamEvent);
  }
  if (type == "rate_limit") {
    return DecodeAs<RateLimitEvent>(obj, line, "failed to unmarshal rate limit event", DecodeRateLimit);
  }
  if (type == "mirror_error") {
    return DecodeAs<MirrorErrorMessage>(obj, line, "failed to unmarshal mirror error message", DecodeMirrorError);
  }
  if (type == "hook_event") {
    return DecodeAs<HookEventMessage>(obj, line, "failed to unmarshal hook event message", DecodeHookEvent);
  }
  if (IsTaskType(type)) return DecodeTask(obj, line, type);
  if (type == "system") {
    // Task messages may also come wrapped: `{"type":"system","subtype":"task_started"}` gives a
    // TaskStartedMessage. Only the remaining subtypes become a SystemMessage.
    if (IsTaskType(subtype)) return DecodeTask(obj, line, subtype);
    return DecodeAs<SystemMessage>(obj, line, "failed to unmarshal system message", DecodeSystem);
  }
  // Control messages use the system record, but their subtype is not compared with the task names.
  if (type == "control_request" || type == "control_response") {
    return DecodeAs<SystemMessage>(obj, line, "failed to unmarshal system message", DecodeSystem);
  }
  // Catches a missing, empty or unfamiliar type. DecodeSystem keeps members it has no field for in
  // Data, so such a line still yields a message.
  return DecodeAs<SystemMessage>(obj, line, "failed to unmarshal unknown message type", DecodeSystem);
}

// Replaces bytes that are not UTF-8 and copies all other characters unchanged. The 16 spare bytes
// cover eight replacements, as each turns one byte into the three of U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  while (!s.empty()) {
    base::DecodedRune r = base::DecodeRune(s);
    // The width tells a bad byte from a genuine U+FFFD in the text, which is three bytes wide and
    // is copied. The bytes `a FF b` become `a EF BF BD b`.
    if (r.rune == base::kRuneError && r.width == 1) {
      base::AppendRune(out, base::kRuneError);
    } else {
      out.append(s.substr(0, r.width));
    }
    s.remove_prefix(r.width);
  }
  return out;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The UTF-16 unit of the escape `\uXXXX` at s[i] (s[i] is the backslash), or -1.
int EscapedUnit(std::string_view s, std::size_t i) {
  // Needs six characters from `i` on. The bound is checked first, so callers may pass an index at
  // or past the end and get -1.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    if (!IsHex(s[k])) return -1;
    unit = unit * 16 + (s[k] <= '9' ? s[k] - '0' : (s[k] | 0x20) - 'a' + 10);
  }
  return unit;
}

// `s` with every escape of a lone UTF-16 surrogate written as U+FFFD's escape, as the
// base JSON reader decodes it; nullopt when there is none.
std::optional<std::string> ReplaceLoneSurrogates(std::string_view s) {
  // Text before `copied` is already in `out`; the rest is added in pieces, so a line without lone
  // surrogates costs no copying.
  std::string out;
  bool changed = false;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') continue;
    const int unit = EscapedUnit(s, i);
    if (unit < 0) {
      ++i;  // another escape: skip the escaped character
      continue;
    }
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high) {
      const int next = EscapedUnit(s, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 11;  // a whole pair
        continue;
      }
    }
    if (high || low) {
      out.append(s.substr(copied, i - copied)).append("\\ufffd");
      copied = i + 6;
      changed = true;
    }
    // Together with the loop's own step this passes the six characters of a single escape.
    i += 5;
  }
  if (!changed) return std::nullopt;
  out.append(s.substr(copied));
  return out;
}

// Parses `line` from a buffer with padding. A line with bytes that are not UTF-8, or with
// escapes of lone surrogates, is read again with those replaced by U+FFFD, as a tolerant
// JSON decoder would; errors keep the line as it came.
base::Result<MessagePtr> ParseLine(std::string_view line, std::size_t capacity) {
  // The line is tried as it is first, so the scanning and copying below happen only after a
  // failure.
  auto result = DecodeLine(simdjson::padded_string_view(line.data(), line.size(), capacity), line);
  if (result) return result;
  // Bytes are repaired before escapes, since a line can have both faults. If neither step changes
  // anything, a second parse would fail the same way and the first error is returned.
  std::string fixed = base::ValidUTF8(line) ? std::string(line) : ReplaceInvalidUtf8(line);
  if (auto replaced = ReplaceLoneSurrogates(fixed)) {
    fixed = std::move(*replaced);
  } else if (fixed.size() == line.size() && fixed == line) {
    return result;
  }
  // The real length is saved before the padding is added, because afterwards `fixed.size()` is the
  // capacity. `fixed` dies on return, so records must own all they keep from it.
  const std::size_t size = fixed.size();
  fixed.resize(size + simdjson::SIMDJSON_PADDING, ' ');
  auto again = DecodeLine(simdjson::padded_string_view(fixed.data(), size, fixed.size()), line);
  // If the repaired text fails too, the first result is returned, so the error describes the line
  // that was received.
  if (again) return again;
  return result;
}

}  // namespace

// For callers whose buffer already has room. `capacity` counts the readable bytes from the start
// of `line`, not just the spare ones, and must exceed its length by at least SIMDJSON_PADDING.
base::Result<MessagePtr> UnmarshalMessagePadded(std::string_view line, std::size_t capacity) {
  return ParseLine(line, capacity);
}

base::Result<MessagePtr> UnmarshalMessage(std::string_view line) {
  thread_local std::string buffer;
  // The buffer keeps its memory between calls, so a line no longer than an earlier one needs no
  // allocation. The next call on this thread overwrites it, so no record or error may keep a view
  // into it.
  buffer.resize(line.size() + simdjson::SIMDJSON_PADDING);
  std::memcpy(buffer.data(), line.data(), line.size());
  // The padding of an earlier, longer line must not be read as this line's.
  std::memset(buffer.data() + line.size(), ' ', simdjson::SIMDJSON_PADDING);
  return ParseLine(std::string_view(buffer.data(), line.size()), buffer.size());
}

// Decodes a single block outside a message, with the same DecodeBlock and therefore the same
// fallback for unknown types.
base::Result<ContentBlockPtr> UnmarshalContentBlock(std::string_view raw) {
  constexpr std::string_view kProbeFailure = "failed to determine content block type";
  auto probe_failure = [&](base::Error cause) {
    return NewJSONDecodeError(std::string(kProbeFailure), std::string(raw), std::move(cause));
  };
  // The block is read as the one element of a list, so that it is an inner value of the
  // document like every block inside a message.
  std::string buffer;
  // The 2 is for the brackets. Reserving everything at once keeps the appends and the resize for
  // the padding from reallocating.
  buffer.reserve(raw.size() + 2 + simdjson::SIMDJSON_PADDING);
  buffer.append("[").append(raw).append("]");
  const std::size_t size = buffer.size();
  buffer.resize(size + simdjson::SIMDJSON_PADDING);
  sj::parser& parser = ThreadParser();
  sj::document doc;
  sj::array list;
  if (auto code = parser.iterate(buffer.data(), size, buffer.size()).get(doc)) {
    return probe_failure(decode::SyntaxError(code));
  }
  if (auto code = doc.get_array().get(list)) return probe_failure(decode::SyntaxError(code));
  // Starts as an error so that an empty or blank `raw`, which becomes `[]` and never enters the
  // loop, is reported as missing input.
  base::Result<ContentBlockPtr> block = probe_failure(base::Error("unexpected end of JSON input"));
  std::size_t count = 0;
  for (auto element_result : list) {
    sj::value element;
    if (auto code = std::move(element_result).get(element)) return probe_failure(decode::SyntaxError(code));
    // A comma in the caller's text, as in `{...},{...}`, would make two list elements; this turns
    // the second into an error, since only one block may be given.
    if (++count > 1) return probe_failure(base::Error("invalid JSON: invalid character after top-level value"));
    block = DecodeBlock(element);
    if (!block) return block;
  }
  if (!block) return block;
  // DecodeBlock trimmed the white space behind the object. The block is seen through a const
  // pointer, so its text is changed in a copy.
  if (auto* unknown = dynamic_cast<const UnknownBlock*>(block->get())) {
    // Keep the caller's bytes exactly, surrounding white space included.
    auto copy = std::make_shared<UnknownBlock>(*unknown);
    copy->Raw.assign(raw);
    return ContentBlockPtr(std::move(copy));
  }
  return block;
}

}  // namespace rezaza::sdk::claude::types
