// One parsed HTTP request and the answer being built for it.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/headers.h"

namespace rezaza::platform::http {

struct Request {
  std::string method;     // as sent, e.g. "GET"
  std::string target;     // as sent, e.g. "/api/x?y=1"
  std::string raw_path;   // the target before '?', still percent-encoded
  std::string raw_query;  // the target after '?'
  int version = 11;       // 10 or 11
  Headers headers;
  std::string body;
  std::string remote_addr;  // peer "ip:port"
  std::string remote_ip;
  bool tls = false;

  // Sets target, raw_path and raw_query. An absolute-form target ("http://h/p") keeps
  // only its path and query.
  void SetTarget(std::string_view target);
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

}  // namespace rezaza::platform::http
