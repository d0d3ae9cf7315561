// The state record of the remote-access tunnel: what Manager::Status returns, what status
// subscribers receive and what the tunnel API shows. Plain data.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/time_value.h"

namespace rezaza::remoteaccess {

inline constexpr std::string_view kStatusDisconnected = "disconnected";
inline constexpr std::string_view kStatusConnecting = "connecting";
inline constexpr std::string_view kStatusConnected = "connected";
inline constexpr std::string_view kStatusError = "error";

struct Status {
  // JSON key "status" (a member cannot carry its record's name): "disconnected",
  // "connecting", "connected" or "error".
  std::string State;
  std::string Provider;
  std::string PublicURL;  // while connected (kept through a service drop)
  std::string Domain;     // the domain in effect
  std::string Region;
  std::optional<base::Time> ConnectedSince;  // UTC
  std::string Error;                         // text of the last connection error
  std::string Message;                       // progress text for people
  std::optional<base::Time> NextRetryAt;
  int Attempt = 0;  // the current failed attempt in a row
  bool Running = false;
};

// Keys in the record's order; empty fields left out except "status", "provider" and
// "running"; times as RFC 3339 with fraction.
void to_json(nlohmann::ordered_json& j, const Status& s);

}  // namespace rezaza::remoteaccess
