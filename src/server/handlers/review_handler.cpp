/*
 * Lists and counts the memories and skills that wait for review, and records the decision on one
 * of them. A decision starts as a status plus the reviewer's name; an approval may add corrections
 * from the body, which are checked here before everything goes to the repository in one call. That
 * call returns the decided item or an error, which becomes a 404, 409 or 500. The handler keeps no
 * pending state of its own and reads it from the repository on each request.
 */
#include "server/handlers/review_handler.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/json_codec.h"
#include "database/memory.h"
#include "database/repository.h"
#include "database/sql/sql_error.h"
#include "logging/logger.h"
#include "server/handlers/replies.h"
#include "server/principal/principal.h"

namespace rezaza::server::handlers {
namespace {

namespace http = platform::http;
namespace json = base::json;

// Used when `limit` is missing or is not a whole number that fits an int.
constexpr int kDefaultPendingLimit = 200;
// Both limits count bytes, so text outside ASCII reaches them with fewer characters; a size equal
// to the limit still passes.
constexpr std::size_t kMaxSkillBodyBytes = 100000;
constexpr std::size_t kMaxSkillDescriptionBytes = 2000;

// The optionals keep a field that was not sent apart from one sent as an empty text.
struct MemoryCorrections {
  static constexpr std::string_view kJsonTypeName = "handlers.memoryReviewRequest";
  std::optional<std::string> Title, Content, MemoryType, Tags;
  std::optional<int> Importance;
};
// Ties the JSON names to the fields. A new correction needs a line here and a copy in
// reviewMemory, or it is dropped without an error.
void DecodeJson(json::ObjectDecoder& d, MemoryCorrections& r) {
  d.Field("title", r.Title)
      .Field("content", r.Content)
      .Field("memory_type", r.MemoryType)
      .Field("tags", r.Tags)
      .Field("importance", r.Importance);
}

struct SkillCorrections {
  static constexpr std::string_view kJsonTypeName = "handlers.skillReviewRequest";
  std::optional<std::string> Description, Body;
};
void DecodeJson(json::ObjectDecoder& d, SkillCorrections& r) {
  d.Field("description", r.Description).Field("body", r.Body);
}

// A request without a user name, or with an empty one, is recorded as "user:local", so the
// reviewer is never blank.
std::string reviewer(const http::Ctx& c) {
  std::optional<std::string> name = principal::Username(c);
  return "user:" + (name && !name->empty() ? *name : std::string("local"));
}

// The session of an agent author ("" for "agent:unknown" and every other author), and
// whether an agent or an API-key caller wrote the item.
json::Value entry(std::string_view key, json::Value record, std::string_view created_by) {
  // Drops the six characters of "agent:", so "agent:s1" gives the session "s1".
  std::string session;
  if (created_by.starts_with("agent:") && created_by != "agent:unknown") session = created_by.substr(6);
  json::Value e = json::Value::object();
  e[std::string(key)] = std::move(record);
  e["created_by_session_id"] = session;
  // Tested apart from the session: "agent:unknown" and "api_key" have no session but still count
  // as agent-written, while "user:ann" gives "" and false.
  e["agent_authored"] = created_by.starts_with("agent:") || created_by == "api_key";
  return e;
}

// The two expected cases are matched first; every other error is a 500 that carries its own
// message.
base::Status reviewError(http::Ctx& c, const base::Error& err) {
  if (database::sql::IsNoRows(err)) return ReplyError(c, 404, "Not found");
  if (database::IsNotPendingReview(err)) return ReplyError(c, 409, "This item is not pending review");
  return ReplyError(c, 500, err.message());
}

}  // namespace

// An empty `kind` gives both lists, "memory" or "skill" just that one, and any other value an
// empty object with status 200.
base::Status ReviewHandler::HandleListPending(http::Ctx& c) {
  const std::string kind = c.Query("kind");
  json::Value body = json::Value::object();
  if (kind.empty() || kind == "memory") {
    const std::string limit_text = c.Query("limit");
    int limit = kDefaultPendingLimit;
    if (!limit_text.empty()) {
      int v = 0;
      auto [end, ec] = std::from_chars(limit_text.data(), limit_text.data() + limit_text.size(), v);
      // from_chars stops at the first character it cannot use, so the end is checked as well: "50"
      // gives 50, but "50x" keeps 200. A negative number parses and is passed on as it is.
      if (ec == std::errc() && end == limit_text.data() + limit_text.size()) limit = v;
    }
    auto memories = repo_.Memory.ListPendingMemories(c.Query("project_id"), limit);
    if (!memories) return ReplyError(c, 500, "Failed to list pending memories: " + memories.error().message());
    // Starts as null, and the first push_back turns it into an array, so a list without items is
    // sent as null.
    json::Value list = nullptr;
    for (const database::Memory& m : *memories) list.push_back(entry("memory", m, m.CreatedBy));
    body["memories"] = std::move(list);
  }
  if (kind.empty() || kind == "skill") {
    // `project_id` and `limit` apply to the memories only; the skills are listed without either.
    auto skills = repo_.Skill.ListPendingSkills();
    if (!skills) return ReplyError(c, 500, "Failed to list pending skills: " + skills.error().message());
    json::Value list = nullptr;
    for (const database::Skill& s : *skills) list.push_back(entry("skill", s, s.CreatedBy));
    body["skills"] = std::move(list);
  }
  return c.JSON(body);
}

base::Status ReviewHandler::HandlePendingCounts(http::Ctx& c) {
  auto by_project = repo_.Memory.CountPendingMemories();
  if (!by_project) return ReplyError(c, 500, by_project.error().message());
  auto skills = repo_.Skill.CountPendingSkills();
  if (!skills) return ReplyError(c, 500, skills.error().message());
  std::int64_t memories = 0;
  // Adds up the projects: counts of 2 and 3 with 4 pending skills give `memories` 5 and `total` 9.
  for (const auto& [project, n] : *by_project) memories += n;
  json::Value body = json::Value::object();
  body["memories"] = memories;
  body["skills"] = *skills;
  body["memories_by_project"] = *by_project;
  body["total"] = memories + *skills;
  return c.JSON(body);
}

base::Status ReviewHandler::reviewMemory(http::Ctx& c, std::string_view status) {
  const std::string id(c.Param("id"));
  database::MemoryReview review{.Status = std::string(status), .ReviewedBy = reviewer(c)};
  // Only an approval reads the body. A rejection ignores it, even when malformed, and an approval
  // with a blank body leaves all corrections unset.
  if (status == database::kReviewApproved && !EmptyBody(c)) {
    base::Result<MemoryCorrections> in = json::DecodeText<MemoryCorrections>(c.Body());
    if (!in) return ReplyError(c, 400, "Invalid request body");
    // An empty type skips the check and is handed on as sent; only a non-empty one must be a known
    // type.
    if (in->MemoryType && !in->MemoryType->empty() &&
        !database::IsValidMemoryType(*in->MemoryType)) {
      return ReplyError(c, 400, "Invalid memory type: " + *in->MemoryType);
    }
    // Both ends are allowed, so 1 and 10 pass while 0 and 11 are refused; an importance that was
    // not sent is not checked.
    if (in->Importance && (*in->Importance < 1 || *in->Importance > 10)) {
      return ReplyError(c, 400, "Importance must be between 1 and 10");
    }
    review.Title = in->Title;
    review.Content = in->Content;
    review.MemoryType = in->MemoryType;
    review.Tags = in->Tags;
    review.Importance = in->Importance;
  }
  // An unknown id and an item no longer pending both come back as errors of this call; nothing is
  // looked up beforehand.
  base::Result<database::Memory> decided = repo_.Memory.ReviewMemory(id, review);
  if (!decided) return reviewError(c, decided.error());
  logging::Info("review: memory {} {} by {}", id, status, review.ReviewedBy);
  json::Value body = json::Value::object();
  body["memory"] = *decided;
  return c.JSON(body);
}

// Follows the same path as reviewMemory, with size limits as its checks on the corrections.
base::Status ReviewHandler::reviewSkill(http::Ctx& c, std::string_view status) {
  const std::string id(c.Param("id"));
  database::SkillReview review{.Status = std::string(status), .ReviewedBy = reviewer(c)};
  if (status == database::kReviewApproved && !EmptyBody(c)) {
    base::Result<SkillCorrections> in = json::DecodeText<SkillCorrections>(c.Body());
    if (!in) return ReplyError(c, 400, "Invalid request body");
    if (in->Body && in->Body->size() > kMaxSkillBodyBytes) return ReplyError(c, 400, "Skill body too large (max 100KB)");
    if (in->Description && in->Description->size() > kMaxSkillDescriptionBytes) {
      return ReplyError(c, 400, "Description too long (max 2000 characters)");
    }
    review.Description = in->Description;
    review.Body = in->Body;
  }
  base::Result<database::Skill> decided = repo_.Skill.ReviewSkill(id, review);
  if (!decided) return reviewError(c, decided.error());
  // Logged only after the decision succeeded; the name comes from the returned skill because the
  // request carries just the id.
  logging::Info("review: skill {} ({}) {} by {}", decided->Name, id, status, review.ReviewedBy);
  json::Value body = json::Value::object();
  body["skill"] = *decided;
  return c.JSON(body);
}

// The four decisions pass through RequireUser before their handler runs; the two reads do not. The
// routes hold `h` by reference, so it must outlive the router.
void RegisterReview(http::RouteGroup& api, ReviewHandler& h) {
  http::RouteGroup g = api.Group("/review");
  const std::string action(kReviewAction);
  g.Get("/pending", [&h](http::Ctx& c) { return h.HandleListPending(c); });
  g.Get("/pending/counts", [&h](http::Ctx& c) { return h.HandlePendingCounts(c); });
  g.Post("/memories/:id/approve", principal::RequireUser(action), [&h](http::Ctx& c) { return h.HandleApproveMemory(c); });
  g.Post("/memories/:id/reject", principal::RequireUser(action), [&h](http::Ctx& c) { return h.HandleRejectMemory(c); });
  g.Post("/skills/:id/approve", principal::RequireUser(action), [&h](http::Ctx& c) { return h.HandleApproveSkill(c); });
  g.Post("/skills/:id/reject", principal::RequireUser(action), [&h](http::Ctx& c) { return h.HandleRejectSkill(c); });
}

}  // namespace rezaza::server::handlers
