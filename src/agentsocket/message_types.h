// The protocol of the agent socket "/agent/ws": every message type in both directions with
// its payload keys, as one table that the router, the decoder and the tests share. Each
// message is one JSON object in one text frame whose "type" names it; the other keys sit
// beside "type" at the top level.
//
// Inbound payloads are checked against the table before a handler runs: a key of the wrong
// JSON kind (or a session id that is not UUID text) fails the request with
// "invalid <type> message: <decoder text>"; absent and null keys and keys not in the
// table are accepted, as the handlers' records ignore them.
//
// Threads: the tables are constant; everything here is safe from any thread.
#pragma once

#include <span>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace rezaza::server::agents {

// What a payload key must hold when present and not null.
enum class FieldKind {
  kString,
  kSessionID,       // UUID text
  kBool,
  kInt,             // a whole number
  kObject,          // any object
  kAny,             // any value
  kSessionOptions,  // the session options record
  kRule,            // an always-allow rule record
  kContentBlocks,   // a list of {type, text?, source?{type, media_type, data}}
};

struct PayloadField {
  std::string_view key;
  FieldKind kind;
  bool optional = false;  // left out by the sender when empty
};

// How the router hands an inbound type on.
enum class Routing {
  kReadLoop,      // "auth": the read loop handles it, the router refuses it
  kRouter,        // "ping": answered by the router itself
  kWithRegister,  // the handler gets the connection, the message and registerSession
  kMessage,       // the handler gets the connection and the message
  kConnOnly,      // the handler gets the connection only
  kRegisterOnly,  // the handler gets the connection and registerSession, not the message
};

struct InboundType {
  std::string_view type;
  std::string_view record;  // the payload record's name, as decode errors print it
  std::span<const PayloadField> fields;
  Routing routing;
};

struct OutboundType {
  std::string_view type;
  std::span<const std::string_view> keys;  // payload keys beside "type"
};

// The 31 inbound and 50 outbound types, in protocol order.
std::span<const InboundType> InboundTypes();
std::span<const OutboundType> OutboundTypes();

// The entry for `type` (compared exactly, byte for byte), or null.
const InboundType* FindInbound(std::string_view type);
const OutboundType* FindOutbound(std::string_view type);

// Checks `message` against the payload keys of `type`. Error: "invalid <type> message: "
// followed by the decoder's text.
base::Status DecodeInbound(const InboundType& type, const base::json::Value& message);

}  // namespace rezaza::server::agents
