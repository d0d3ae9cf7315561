// The check of a URL that the program or the agent CLI will call on the user's behalf (an
// http hook, a remote MCP server): http or https only, and not the local machine, a
// private network or a cloud metadata service when the host is written as such. Host names
// are not resolved, so a name that resolves to a private address passes. Every host that
// the system's resolver reads as an IPv4 address counts as that address (127.1, 2130706433,
// 0x7f.0.0.1 are 127.0.0.1), and so does an IPv4-mapped IPv6 literal (::ffff:127.0.0.1).
//
// Pure; safe from any thread.
#pragma once

#include <string_view>

#include "base/result.h"

namespace rezaza::server::handlers {

// The words of one caller's refusals.
struct OutboundURLTexts {
  std::string_view invalid;        // "invalid hook URL" (": %w" follows unless `terse`)
  std::string_view scheme;         // "hook URL must use http:// or https:// scheme, got " (%q follows unless `terse`)
  std::string_view localhost;      // "hook URL must not target localhost"
  std::string_view metadata;       // "hook URL must not target cloud metadata services"; empty: no such check
  std::string_view private_range;  // the private-address refusal
  bool name_private_host = false;  // private_range is followed by " (<host>)"
  bool refuse_link_local_multicast = false;
  bool https_only = false;  // http is refused too
  bool terse = false;       // `invalid` and `scheme` stand alone
};

// OK for an acceptable URL, else the refusal in `texts`' words.
base::Status CheckOutboundURL(std::string_view url, const OutboundURLTexts& texts);

}  // namespace rezaza::server::handlers
