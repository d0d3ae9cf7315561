#include "platform/http/cors.h"

#include <algorithm>
#include <memory>

#include "platform/http/status.h"

namespace rezaza::platform::http {

namespace {

std::string NormalizeOrigin(std::string_view origin) {
  std::string out(origin);
  while (!out.empty() && (out.back() == '/' || out.back() == ' ')) out.pop_back();
  std::size_t start = out.find_first_not_of(' ');
  out.erase(0, start == std::string::npos ? out.size() : start);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

struct CorsState {
  CorsOptions options;
  bool allow_all = false;
  std::vector<std::string> exact;
  std::vector<std::pair<std::string, std::string>> subdomains;  // scheme "://", parent domain
};

bool OriginAllowed(const CorsState& s, const std::string& origin) {
  if (std::find(s.exact.begin(), s.exact.end(), origin) != s.exact.end()) return true;
  for (const auto& [scheme, parent] : s.subdomains) {
    if (!origin.starts_with(scheme)) continue;
    std::string_view host = std::string_view(origin).substr(scheme.size());
    if (host.size() > parent.size() + 1 && host.ends_with(parent) &&
        host[host.size() - parent.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace

Handler Cors(CorsOptions options) {
  auto state = std::make_shared<CorsState>();
  for (const auto& o : options.allow_origins) {
    std::string n = NormalizeOrigin(o);
    if (n == "*") {
      state->allow_all = true;
    } else if (std::size_t star = n.find("://*."); star != std::string::npos) {
      state->subdomains.emplace_back(n.substr(0, star + 3), n.substr(star + 5));
    } else if (!n.empty()) {
      state->exact.push_back(std::move(n));
    }
  }
  state->options = std::move(options);
  return [state](Ctx& c) -> base::Status {
    const CorsOptions& o = state->options;
    std::string_view origin_header = c.Get("Origin");
    bool preflight = c.Method() == "OPTIONS" && !c.Get("Access-Control-Request-Method").empty();
    if (origin_header.empty() || (c.Method() == "OPTIONS" && !preflight)) {
      if (!state->allow_all) c.Vary("Origin");
      return c.Next();
    }
    std::string origin = NormalizeOrigin(origin_header);
    std::string allow_origin;
    bool listed = OriginAllowed(*state, origin);
    if (listed) {
      allow_origin = std::string(origin_header);
    } else if (state->allow_all) {
      allow_origin = "*";
    }
    auto set_headers = [&](bool with_preflight_fields) {
      if (!allow_origin.empty()) {
        c.Set("Access-Control-Allow-Origin", allow_origin);
        if (o.allow_credentials && listed) c.Set("Access-Control-Allow-Credentials", "true");
      }
      if (with_preflight_fields) {
        if (!o.allow_methods.empty()) c.Set("Access-Control-Allow-Methods", o.allow_methods);
        if (!o.allow_headers.empty()) {
          c.Set("Access-Control-Allow-Headers", o.allow_headers);
        } else if (std::string_view h = c.Get("Access-Control-Request-Headers"); !h.empty()) {
          c.Set("Access-Control-Allow-Headers", h);
        }
        if (o.max_age_seconds > 0) c.Set("Access-Control-Max-Age", std::to_string(o.max_age_seconds));
      }
      if (!o.expose_headers.empty()) c.Set("Access-Control-Expose-Headers", o.expose_headers);
    };
    if (!preflight) {
      if (!state->allow_all) c.Vary("Origin");
      set_headers(false);
      return c.Next();
    }
    c.Vary("Origin");
    c.Vary("Access-Control-Request-Method");
    c.Vary("Access-Control-Request-Headers");
    set_headers(true);
    c.Status(kStatusNoContent);
    return base::OkStatus();
  };
}

}  // namespace rezaza::platform::http
