// The review queue under "/api/review": what agents and API-key callers wrote waits here as
// "pending" until a signed-in person approves it (optionally correcting it) or rejects it.
// The four decisions carry the "Reviewing agent-written memories and skills" guard, so an
// agent can fill the queue but not empty it while user authentication is on. A decision
// applies only to an item still pending: of two at once exactly one wins, the other is 409.
//
// Threads: no state of its own; any number of requests may run at once.
#pragma once

#include <string_view>

#include "base/result.h"
#include "platform/http/ctx.h"
#include "platform/http/router.h"

namespace rezaza::database {
class Repository;
}

namespace rezaza::server::handlers {

inline constexpr std::string_view kReviewAction = "Reviewing agent-written memories and skills";

class ReviewHandler {
 public:
  explicit ReviewHandler(database::Repository& repo) : repo_(repo) {}

  base::Status HandleListPending(platform::http::Ctx& c);
  base::Status HandlePendingCounts(platform::http::Ctx& c);
  base::Status HandleApproveMemory(platform::http::Ctx& c) { return reviewMemory(c, "approved"); }
  base::Status HandleRejectMemory(platform::http::Ctx& c) { return reviewMemory(c, "rejected"); }
  base::Status HandleApproveSkill(platform::http::Ctx& c) { return reviewSkill(c, "approved"); }
  base::Status HandleRejectSkill(platform::http::Ctx& c) { return reviewSkill(c, "rejected"); }

 private:
  base::Status reviewMemory(platform::http::Ctx& c, std::string_view status);
  base::Status reviewSkill(platform::http::Ctx& c, std::string_view status);

  database::Repository& repo_;
};

// Registers the routes on the "/api" group. `handler` must outlive the router.
void RegisterReview(platform::http::RouteGroup& api, ReviewHandler& handler);

}  // namespace rezaza::server::handlers
