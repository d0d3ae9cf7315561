// JSON forms of the hook records, for the few files that encode or decode them. Includes the
// full nlohmann/json header through base/json_codec.h.
#pragma once

#include "base/json_codec.h"
#include "hooks/hooks.h"

namespace rezaza::hooks {

void to_json(base::json::Value& j, const Handler& h);
void to_json(base::json::Value& j, const MatcherGroup& g);
void to_json(base::json::Value& j, const ResolvedHook& h);
void to_json(base::json::Value& j, const ValidationError& e);
void DecodeJson(base::json::ObjectDecoder& d, Handler& h);
void DecodeJson(base::json::ObjectDecoder& d, MatcherGroup& g);
void DecodeJson(base::json::ObjectDecoder& d, HooksConfig& c);

}  // namespace rezaza::hooks
