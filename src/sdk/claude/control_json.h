// The wire forms of control messages: the lines the driver writes and the records it reads
// out of the CLI's requests. Objects built from maps are written with their keys in
// ascending byte order at every level; records nested in them (permission updates) keep
// their field order. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "sdk/claude/types/json_value.h"
#include "sdk/claude/types/options.h"

namespace rezaza::sdk::claude {

// {"request":<request>,"request_id":<id>,"type":"control_request"}; `request` has its keys
// sorted at every level. Fails (Go's encoder text) for a value JSON cannot hold, such as NaN.
base::Result<std::string> MarshalControlRequest(std::string_view request_id, types::Json request);

// {"response":{"request_id":<id>,"response":<response>,"subtype":"success"},"type":"control_response"};
// `response` is written as it is (callers sort what needs sorting).
base::Result<std::string> MarshalControlSuccess(std::string_view request_id, const types::Json& response);

// {"response":{"error":<message>,"request_id":<id>,"subtype":"error"},"type":"control_response"}.
base::Result<std::string> MarshalControlError(std::string_view request_id, std::string_view message);

// The elements of a "permission_suggestions" list that are objects and decode as a
// PermissionUpdate, in their order; anything else (also a `list` that is not a list) is
// skipped.
std::vector<types::PermissionUpdate> DecodePermissionSuggestions(const types::Json& list);

// The reply object of a permission decision: for an allow {"behavior":"allow",
// "updatedInput": the result's input, else `request_input`, "updatedPermissions" when there
// are any}; for a deny {"behavior":"deny", "interrupt" when true, "message" when not empty}.
types::Json PermissionDecisionJson(const types::PermissionResult& result, const types::Json& request_input);

// A copy of `v` with the members of every object in ascending key order (a map as Go writes
// it back).
types::Json SortedJson(const types::Json& v);

}  // namespace rezaza::sdk::claude
