// The route table of a server: middleware and routes in one ordered stack. A request walks
// the stack in registration order; the first middleware whose prefix fits, or the first
// route whose method and pattern fit, runs, and Next() goes on to the next one that fits.
// So the first registered route that fits wins.
//
// Patterns: "/a/:id/b" (":name" takes one segment), a trailing "*" takes the rest of the
// path. A trailing slash and empty segments are ignored; a HEAD request fits GET routes.
// Groups put their prefix in front of each path; "/" on a group is the prefix itself.
// When no route fits a path that routes of other methods take, the answer is 405 with
// Allow; when none takes it, 404.
//
// Request bodies: the server reads a body only once it knows who takes it: the first
// route that fits (with its BodyLimit, or the server's default limit), or a middleware
// that fits and was given a BodyLimit (a reverse proxy), whichever comes first. A body
// that nothing takes is not read: the chain runs without it and the connection closes
// after the answer. A middleware given a body gate (AdmitBody) decides from the request
// head first: when a gate that fits refuses, the body is not read either, so sign-in can
// turn a caller away before its body costs anything. A route or middleware given
// StreamBody takes its body as a stream instead: the server reads none of it before the
// chain runs, and the handler pulls it piece by piece through Ctx::ReadBody (after
// checking the head), so a body of any size passes with bounded memory. A middleware given
// a body claim (ClaimBody) takes the body, up to its BodyLimit, only of the request heads it
// claims; for the others the walk goes on as if it were not there (a proxy for some hosts).
//
// Registration happens before serving, on one thread; afterwards the table is only read
// and may serve from any number of threads.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/ctx.h"

namespace rezaza::platform::http {

class Router;

// Turns a handler's error into the answer (the default: the error's status and its text
// as plain text).
using ErrorHandler = std::function<void(Ctx&, const base::Error&)>;

struct Segment {
  enum class Kind { kLiteral, kParam, kWildcard };
  Kind kind = Kind::kLiteral;
  std::string text;  // the literal, or the parameter's name
};

struct Layer {
  bool middleware = false;
  std::string method;  // empty: any method
  std::string pattern;
  std::vector<Segment> segments;
  std::vector<Handler> chain;
  std::optional<std::size_t> body_limit;  // bytes; none: the server's default for routes
  // Middleware only: false for a request head whose body must not be read.
  std::function<bool(const Request& head)> body_gate;
  // Middleware only: true for a request head whose body this middleware takes.
  std::function<bool(const Request& head)> body_claim;
  // The body is not read before the chain runs; handlers pull it through Ctx::ReadBody.
  bool streamed_body = false;
};

// Who takes a request's body, and how.
struct BodyPlan {
  std::optional<std::size_t> limit;  // none: nothing takes it; 0: refused by a gate
  bool streamed = false;             // pulled by the handler (StreamBody)
};

class RouteGroup {
 public:
  template <class... H>
  RouteGroup& Get(std::string_view path, H&&... chain) {
    return Add("GET", path, {Handler(std::forward<H>(chain))...});
  }
  template <class... H>
  RouteGroup& Post(std::string_view path, H&&... chain) {
    return Add("POST", path, {Handler(std::forward<H>(chain))...});
  }
  template <class... H>
  RouteGroup& Put(std::string_view path, H&&... chain) {
    return Add("PUT", path, {Handler(std::forward<H>(chain))...});
  }
  template <class... H>
  RouteGroup& Delete(std::string_view path, H&&... chain) {
    return Add("DELETE", path, {Handler(std::forward<H>(chain))...});
  }
  template <class... H>
  RouteGroup& Patch(std::string_view path, H&&... chain) {
    return Add("PATCH", path, {Handler(std::forward<H>(chain))...});
  }
  template <class... H>
  RouteGroup& Options(std::string_view path, H&&... chain) {
    return Add("OPTIONS", path, {Handler(std::forward<H>(chain))...});
  }
  // Any method.
  template <class... H>
  RouteGroup& All(std::string_view path, H&&... chain) {
    return Add("", path, {Handler(std::forward<H>(chain))...});
  }
  RouteGroup& Add(std::string_view method, std::string_view path, std::vector<Handler> chain);
  // Sets the body limit of the route or middleware registered last (bytes; 0: it takes
  // no body).
  RouteGroup& BodyLimit(std::size_t bytes);
  // Makes the route or middleware registered last take its body as a stream of at most
  // `limit` bytes (see above). A declared length above the limit is not refused before the
  // chain runs (the handler answers it in its own words); reading past the limit fails.
  RouteGroup& StreamBody(std::size_t limit);
  // Sets the body gate of the middleware registered last (see above). `gate` sees the head
  // only (the body is empty), runs on request threads and must be safe from any of them.
  RouteGroup& AdmitBody(std::function<bool(const Request& head)> gate);
  // Sets the body claim of the middleware registered last (see above); the same rules as
  // for a gate. Without a claim, a middleware with a BodyLimit takes every body it fits.
  RouteGroup& ClaimBody(std::function<bool(const Request& head)> claim);

  // Middleware for every path under this group's prefix (all paths for the router).
  RouteGroup& Use(Handler handler);
  // Middleware for `prefix` (relative to this group) and every path below it.
  RouteGroup& Use(std::string_view prefix, Handler handler);

  // A sub-group; `middleware` runs for every path under its prefix.
  template <class... H>
  RouteGroup Group(std::string_view prefix, H&&... middleware) {
    RouteGroup g(router_, Join(prefix));
    (g.Use(Handler(std::forward<H>(middleware))), ...);
    return g;
  }
  const std::string& prefix() const { return prefix_; }

 protected:
  RouteGroup(Router* router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}
  std::string Join(std::string_view path) const;

  Router* router_;
  std::string prefix_;
};

class Router : public RouteGroup {
 public:
  Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  void SetErrorHandler(ErrorHandler handler) { error_handler_ = std::move(handler); }

  // Runs the whole stack for `ctx` and turns a returned error into the answer. Returns
  // the chain's error when it came after a streamed answer had begun (which then cannot
  // be completed), else OK.
  base::Status Serve(Ctx& ctx) const;

  // Serves one request in memory, without a socket (for handler tests). Streamed answers
  // are collected into the body; Hijack fails.
  Response Test(Request request, const ProxyTrust& trust = {}) const;

  const std::vector<Layer>& layers() const { return layers_; }

  // The body limit of a request (see above): nullopt when nothing that fits takes a body.
  std::optional<std::size_t> BodyLimitFor(std::string_view method, std::string_view raw_path,
                                          std::size_t route_default) const;
  // As above for a whole request head, whose body gates are asked on the way: 0 when one
  // that fits refuses it.
  std::optional<std::size_t> BodyLimitFor(const Request& head, std::size_t route_default) const;
  // The same with whether the taker streams the body.
  BodyPlan BodyPlanFor(const Request& head, std::size_t route_default) const;
  // The methods of the routes whose pattern fits `raw_path` ("HEAD" with "GET"); empty
  // when a route of any method fits or none does.
  std::vector<std::string> MethodsFor(std::string_view raw_path) const;
  // Every method some route takes, for "OPTIONS *".
  std::vector<std::string> Methods() const;

 private:
  friend class RouteGroup;
  friend class Ctx;
  std::vector<Layer> layers_;
  ErrorHandler error_handler_;
};

namespace router_internal {
// The raw path split on '/', empty parts dropped.
std::vector<std::string_view> SplitPath(std::string_view raw_path);
// Whether `layer` fits the request; fills `params` (":name" and "*" values) when it does.
bool LayerFits(const Layer& layer, std::string_view method, std::string_view raw_path,
               const std::vector<std::string_view>& segments,
               std::vector<std::pair<std::string_view, std::string>>* params);
}  // namespace router_internal

// The default error handler: StatusOf(err) and the error's text as plain text.
void DefaultErrorHandler(Ctx& ctx, const base::Error& err);

}  // namespace rezaza::platform::http
