#include "vorn/oauth/capped_exchange.h"

#include <string_view>

namespace rezaza::vorn::oauth {

namespace {
constexpr std::string_view kBoundReachedKind = "BoundReached";
}  // namespace

base::Result<CappedAnswer> SendCapped(const base::ContextPtr& ctx, platform::httpclient::Client& client,
                                      platform::httpclient::Request request,
                                      const std::function<std::size_t(int status)>& bound) {
  request.redirects = platform::httpclient::Redirects::kNone;
  CappedAnswer out;
  bool have_head = false;
  std::size_t limit = 0;
  platform::httpclient::StreamHandlers handlers{
      .on_response = [&](const platform::httpclient::Response& head) -> base::Status {
        out.response.status = head.status;
        out.response.headers = head.headers;
        out.response.url = head.url;
        have_head = true;
        limit = bound(head.status);
        return base::OkStatus();
      },
      .on_data = [&](std::string_view data) -> base::Status {
        std::string& body = out.response.body;
        const std::size_t room = limit - body.size();
        body.append(data.substr(0, room));
        // Reaching the bound ends the transfer: what lies beyond is never read.
        if (body.size() >= limit) return base::Error::OfKind(kBoundReachedKind, "bound reached");
        return base::OkStatus();
      },
  };
  auto res = client.Stream(ctx, request, std::move(handlers));
  if (res) {
    out.response.status = res->status;
    out.response.headers = res->headers;
    out.response.url = res->url;
    return out;
  }
  if (res.error().kind() == kBoundReachedKind) return out;
  if (!have_head || ctx->Done()) return res.error();
  out.read_error = res.error();
  return out;
}

base::Result<CappedAnswer> SendCapped(const base::ContextPtr& ctx, platform::httpclient::Client& client,
                                      platform::httpclient::Request request, std::size_t bound) {
  return SendCapped(ctx, client, std::move(request), [bound](int) { return bound; });
}

}  // namespace rezaza::vorn::oauth
