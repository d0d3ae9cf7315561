// A route handler that calls one operation of a handler object.
#pragma once

#include "platform/http/ctx.h"

namespace rezaza::server::routes {

template <auto Method, class H>
platform::http::Handler Bind(H& handler) {
  return [&handler](platform::http::Ctx& c) { return (handler.*Method)(c); };
}

}  // namespace rezaza::server::routes
