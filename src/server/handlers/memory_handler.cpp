/*
 * Lists, creates, reads, changes and deletes a project's memories over HTTP. Each handler checks
 * its path and body, calls repo_.Memory and turns a storage failure into a 500 that carries the
 * cause. The handlers share no state beyond the repository. Who is calling matters on create and
 * update: through an API key a new memory, or an approved one whose main fields are rewritten,
 * becomes "pending" with limited importance, while a user's new memory is approved at once.
 */
#include "server/handlers/memory_handler.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "base/json_codec.h"
#include "base/uuid.h"
#include "database/memory.h"
#include "database/repository.h"
#include "server/handlers/replies.h"

namespace rezaza::server::handlers {
namespace {

namespace http = platform::http;
namespace json = base::json;

constexpr std::array<std::string_view, 3> kMemorySources = {"agent", "user", "auto"};
constexpr int kDefaultImportance = 5;
// Equal to the default, so a memory created without an importance gets 5 from either kind of
// caller.
constexpr int kMaxAPIKeyImportance = 5;
constexpr int kDefaultListLimit = 100;

template <std::size_t N>
bool oneOf(std::string_view v, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// The keys of a memory object a request may send.
struct MemoryBody {
  static constexpr std::string_view kJsonTypeName = "models.Memory";
  // Status, CreatedBy, the project and the creation and update times have no field here, so a
  // request cannot set them; the handlers fill them in.
  std::string ID;
  std::optional<std::string> AreaID;
  std::optional<std::string> SessionID;
  std::string MemoryType;
  std::string Title;
  std::string Content;
  std::string Tags;
  // 0 stands for "not sent", as it lies outside the accepted range of 1 to 10.
  int Importance = 0;
  bool IsPinned = false;
  bool IsArchived = false;
  std::string Source;
  std::int64_t AccessCount = 0;
  std::optional<base::Time> LastAccessedAt;
};

void DecodeJson(json::ObjectDecoder& d, MemoryBody& m) {
  d.Field("id", m.ID)
      .Field("area_id", m.AreaID)
      .Field("session_id", m.SessionID)
      .Field("memory_type", m.MemoryType)
      .Field("title", m.Title)
      .Field("content", m.Content)
      .Field("tags", m.Tags)
      .Field("importance", m.Importance)
      .Field("is_pinned", m.IsPinned)
      .Field("is_archived", m.IsArchived)
      .Field("source", m.Source)
      .Field("access_count", m.AccessCount)
      .Field("last_accessed_at", m.LastAccessedAt);
}

// Shared by the pin and archive routes, each of which reads its own flag. An absent flag is false,
// so an empty object unpins or unarchives.
struct FlagBody {
  static constexpr std::string_view kJsonTypeName = "handlers.flagRequest";
  bool Pinned = false;
  bool Archived = false;
};

void DecodeJson(json::ObjectDecoder& d, FlagBody& b) { d.Field("pinned", b.Pinned).Field("archived", b.Archived); }

// A query integer; `fallback` when it is absent or not a number.
int queryInt(const http::Ctx& c, std::string_view key, int fallback) {
  // Kept in a local string because from_chars works on pointers into it.
  const std::string text = c.Query(key);
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The parse must reach the end of the text: "12abc" stops after 12 and gives the fallback, as do
  // "+5" and a number too big for int. "-5" is accepted, so callers handle negative values
  // themselves.
  return ec == std::errc() && end == text.data() + text.size() && !text.empty() ? v : fallback;
}

base::Status answerMemory(http::Ctx& c, int status, const database::Memory& memory) {
  json::Value body = json::Value::object();
  body["memory"] = memory;
  return c.Status(status).JSON(body);
}

}  // namespace

base::Status MemoryHandler::HandleGetMemories(http::Ctx& c) {
  const std::string project_id(c.Param("id"));
  if (project_id.empty()) return ReplyError(c, 400, "Project ID is required");
  database::MemoryQuery q{.ProjectID = project_id,
                          .AreaID = c.Query("area_id"),
                          .MemoryType = c.Query("type"),
                          .Search = c.Query("search")};
  // Any other value, "false" included, leaves the filter unset; it does not ask for unpinned
  // memories.
  if (c.Query("pinned") == "true") q.Pinned = true;
  const std::string archived = c.Query("archived");
  if (archived == "true") {
    q.Archived = true;
  } else if (archived == "all") {
    q.IncludeArchived = true;
  }
  const std::string status = c.Query("status");
  // Without a status, rejected memories are left out. "all" sets no status filter, and an unknown
  // word is refused, whereas unknown "archived" values are ignored.
  if (status.empty()) {
    q.Statuses = {"approved", "pending"};
  } else if (status == "pending" || status == "approved" || status == "rejected") {
    q.Statuses = {status};
  } else if (status != "all") {
    return ReplyError(c, 400, "Invalid status: " + status);
  }
  // Absent, "abc", "0" and "-3" all end up as 100, while "20" stays 20. A negative offset becomes
  // 0.
  q.Limit = queryInt(c, "limit", kDefaultListLimit);
  if (q.Limit <= 0) q.Limit = kDefaultListLimit;
  q.Offset = std::max(queryInt(c, "offset", 0), 0);
  base::Result<std::vector<database::Memory>> memories = repo_.Memory.GetMemories(q);
  if (!memories) return ReplyError(c, 500, "Failed to retrieve memories: " + memories.error().message());
  json::Value body = json::Value::object();
  // Starts as an array so that no matches are answered as [] and not as null.
  body["memories"] = json::Value::array();
  for (const database::Memory& m : *memories) body["memories"].push_back(m);
  return c.JSON(body);
}

base::Status MemoryHandler::HandleCreateMemory(http::Ctx& c) {
  const std::string project_id(c.Param("id"));
  if (project_id.empty()) return ReplyError(c, 400, "Project ID is required");
  base::Result<MemoryBody> in = json::DecodeText<MemoryBody>(c.Body());
  if (!in) return ReplyError(c, 400, "Invalid memory data");
  if (in->Title.empty()) return ReplyError(c, 400, "Title is required");
  if (in->Content.empty()) return ReplyError(c, 400, "Content is required");
  if (in->MemoryType.empty()) return ReplyError(c, 400, "Memory type is required");
  // This call decides; the message below repeats the accepted names and has to be kept in step
  // with it.
  if (!database::IsValidMemoryType(in->MemoryType)) {
    return ReplyError(c, 400,
                      fmt::format("Invalid memory type: {}. Must be one of: decision, pattern, gotcha, preference, "
                                  "architecture, convention, note",
                                  in->MemoryType));
  }
  database::Memory m;
  // A caller may bring its own id; a new UUID is made only when none was sent.
  m.ID = in->ID.empty() ? base::NewUUID() : in->ID;
  m.ProjectID = project_id;
  m.AreaID = in->AreaID;
  m.SessionID = in->SessionID;
  m.MemoryType = in->MemoryType;
  m.Title = in->Title;
  m.Content = in->Content;
  // Tags are held as text, with "[]" as the empty list.
  m.Tags = in->Tags.empty() ? "[]" : in->Tags;
  // Out-of-range values fall back to the default and are not clamped: 0 and 11 both become 5,
  // while 10 stays 10.
  m.Importance = in->Importance >= 1 && in->Importance <= 10 ? in->Importance : kDefaultImportance;
  m.IsPinned = in->IsPinned;
  m.IsArchived = in->IsArchived;
  // An unknown or missing source is stored as "user" and does not fail the request.
  m.Source = oneOf(in->Source, kMemorySources) ? in->Source : "user";
  m.AccessCount = in->AccessCount;
  m.LastAccessedAt = in->LastAccessedAt;
  // One reading of the clock for both, so a new memory has equal times.
  m.CreatedAt = m.UpdatedAt = base::Time::Now().Local();
  // Has to follow the importance line above, or the cap would be overwritten: a key that sends 9
  // ends at 5, and one that sends 3 keeps 3.
  if (ByAPIKey(c)) {
    m.CreatedBy = "api_key";
    m.Status = "pending";
    m.Importance = std::min(m.Importance, kMaxAPIKeyImportance);
  } else {
    m.CreatedBy = "user";
    m.Status = "approved";
  }
  if (base::Status st = repo_.Memory.CreateMemory(m); !st) {
    return ReplyError(c, 500, "Failed to create memory: " + st.error().message());
  }
  return answerMemory(c, 201, m);
}

base::Status MemoryHandler::HandleGetMemoryStats(http::Ctx& c) {
  const std::string project_id(c.Param("id"));
  if (project_id.empty()) return ReplyError(c, 400, "Project ID is required");
  base::Result<database::MemoryStats> stats = repo_.Memory.GetMemoryStats(project_id);
  if (!stats) return ReplyError(c, 500, "Failed to retrieve memory stats: " + stats.error().message());
  json::Value body = json::Value::object();
  body["stats"] = *stats;
  return c.JSON(body);
}

base::Status MemoryHandler::HandleGetMemory(http::Ctx& c) {
  const std::string id(c.Param("memId"));
  if (id.empty()) return ReplyError(c, 400, "Memory ID is required");
  // Two layers: a failed result is a storage error and gives 500, while an ok result holding an
  // empty optional means no such memory and gives 404.
  base::Result<std::optional<database::Memory>> memory = repo_.Memory.GetMemory(id);
  if (!memory) return ReplyError(c, 500, "Failed to retrieve memory: " + memory.error().message());
  if (!*memory) return ReplyError(c, 404, "Memory not found");
  return answerMemory(c, 200, **memory);
}

base::Status MemoryHandler::HandleUpdateMemory(http::Ctx& c) {
  const std::string id(c.Param("memId"));
  if (id.empty()) return ReplyError(c, 400, "Memory ID is required");
  // Read before the body is decoded, so an unknown id answers 404 even when the body is bad.
  base::Result<std::optional<database::Memory>> stored = repo_.Memory.GetMemory(id);
  if (!stored) return ReplyError(c, 500, "Failed to retrieve memory: " + stored.error().message());
  if (!*stored) return ReplyError(c, 404, "Memory not found");
  base::Result<MemoryBody> in = json::DecodeText<MemoryBody>(c.Body());
  if (!in) return ReplyError(c, 400, "Invalid memory data");

  // Works on a copy of the stored memory, so whatever the lines below leave alone, such as the
  // project and the creation data, is written back as it was.
  database::Memory m = **stored;
  // An empty text counts as not sent. Title, content and tags can therefore be replaced here but
  // not blanked.
  if (!in->Title.empty()) m.Title = in->Title;
  if (!in->Content.empty()) m.Content = in->Content;
  if (!in->Tags.empty()) m.Tags = in->Tags;
  if (!in->MemoryType.empty()) {
    if (!database::IsValidMemoryType(in->MemoryType)) return ReplyError(c, 400, "Invalid memory type: " + in->MemoryType);
    m.MemoryType = in->MemoryType;
  }
  // Unlike on create, a value out of range keeps the stored importance and does not reset it to 5.
  if (in->Importance >= 1 && in->Importance <= 10) m.Importance = in->Importance;
  // Flags and area are taken as sent, with no "not sent" case: a body with only a title also
  // unpins, unarchives and clears the area. Clients have to send the current values along.
  m.IsPinned = in->IsPinned;
  m.IsArchived = in->IsArchived;
  m.AreaID = in->AreaID;
  const bool rewrites = !in->Title.empty() || !in->Content.empty() || in->Importance != 0;
  // An approved memory rewritten through a key loses its approval, and the cap covers the stored
  // importance too: 8 becomes 5 even if only the title was sent. Pending and rejected memories
  // keep their status, as does one edited by a user.
  if (ByAPIKey(c) && rewrites && m.Status == "approved") {
    m.Status = "pending";
    m.Importance = std::clamp(m.Importance, 1, kMaxAPIKeyImportance);
  }
  if (base::Status st = repo_.Memory.UpdateMemory(m); !st) {
    return ReplyError(c, 500, "Failed to update memory: " + st.error().message());
  }
  return answerMemory(c, 200, m);
}

base::Status MemoryHandler::HandleDeleteMemory(http::Ctx& c) {
  const std::string id(c.Param("memId"));
  if (id.empty()) return ReplyError(c, 400, "Memory ID is required");
  // There is no lookup first, so this route has no 404 of its own; it reports what DeleteMemory
  // returns.
  if (base::Status st = repo_.Memory.DeleteMemory(id); !st) {
    return ReplyError(c, 500, "Failed to delete memory: " + st.error().message());
  }
  // The inner braces form a key and value pair, which makes this an object and not an array.
  return c.JSON(json::Value{{"success", true}});
}

base::Status MemoryHandler::HandleTogglePin(http::Ctx& c) {
  const std::string id(c.Param("memId"));
  if (id.empty()) return ReplyError(c, 400, "Memory ID is required");
  base::Result<FlagBody> in = json::DecodeText<FlagBody>(c.Body());
  if (!in) return ReplyError(c, 400, "Invalid request body");
  // Stores the state that was sent and does not flip the current one, so repeating a request
  // changes nothing more.
  if (base::Status st = repo_.Memory.PinMemory(id, in->Pinned); !st) {
    return ReplyError(c, 500, "Failed to update pin status: " + st.error().message());
  }
  json::Value body = json::Value::object();
  body["success"] = true;
  body["pinned"] = in->Pinned;
  return c.JSON(body);
}

base::Status MemoryHandler::HandleToggleArchive(http::Ctx& c) {
  const std::string id(c.Param("memId"));
  if (id.empty()) return ReplyError(c, 400, "Memory ID is required");
  base::Result<FlagBody> in = json::DecodeText<FlagBody>(c.Body());
  if (!in) return ReplyError(c, 400, "Invalid request body");
  // Reads "archived" alone; a "pinned" key in the same body has no effect here.
  if (base::Status st = repo_.Memory.ArchiveMemory(id, in->Archived); !st) {
    return ReplyError(c, 500, "Failed to update archive status: " + st.error().message());
  }
  json::Value body = json::Value::object();
  body["success"] = true;
  body["archived"] = in->Archived;
  return c.JSON(body);
}

void RegisterMemories(http::RouteGroup& api, MemoryHandler& h) {
  http::RouteGroup g = api.Group("/projects/:id/memories");
  g.Get("/", [&h](http::Ctx& c) { return h.HandleGetMemories(c); });
  g.Post("/", [&h](http::Ctx& c) { return h.HandleCreateMemory(c); });
  // Placed before "/:memId", a pattern that "stats" would fit too.
  g.Get("/stats", [&h](http::Ctx& c) { return h.HandleGetMemoryStats(c); });
  g.Get("/:memId", [&h](http::Ctx& c) { return h.HandleGetMemory(c); });
  g.Put("/:memId", [&h](http::Ctx& c) { return h.HandleUpdateMemory(c); });
  g.Delete("/:memId", [&h](http::Ctx& c) { return h.HandleDeleteMemory(c); });
  g.Post("/:memId/pin", [&h](http::Ctx& c) { return h.HandleTogglePin(c); });
  g.Post("/:memId/archive", [&h](http::Ctx& c) { return h.HandleToggleArchive(c); });
}

}  // namespace rezaza::server::handlers
