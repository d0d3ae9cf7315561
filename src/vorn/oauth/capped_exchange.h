// One HTTP exchange of the connector: no redirect is followed (a 3xx is an answer like any
// other, so nothing checked for https is carried elsewhere), and no more of the body is
// read than a bound chosen by the answer's status.
//
// Threads: safe from any thread (the HTTP client is).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "base/context.h"
#include "base/result.h"
#include "platform/httpclient/client.h"

namespace rezaza::vorn::oauth {

// Every answer of an OAuth endpoint is read up to this many bytes.
inline constexpr std::size_t kMaxAnswerBytes = 1 << 20;

struct CappedAnswer {
  platform::httpclient::Response response;  // status, headers and at most the bound of body
  std::optional<base::Error> read_error;    // set when the body broke off before its end
};

// Sends `request` (its redirect setting is replaced by "none") and keeps at most
// `bound(status)` bytes of the body; reading stops there. Fails, with the client's error,
// only when no answer came or the context ended.
base::Result<CappedAnswer> SendCapped(const base::ContextPtr& ctx, platform::httpclient::Client& client,
                                      platform::httpclient::Request request,
                                      const std::function<std::size_t(int status)>& bound);

// SendCapped with the same bound for every status.
base::Result<CappedAnswer> SendCapped(const base::ContextPtr& ctx, platform::httpclient::Client& client,
                                      platform::httpclient::Request request, std::size_t bound);

}  // namespace rezaza::vorn::oauth
