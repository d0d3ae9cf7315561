// The memories routes over loopback HTTP.
#include <gtest/gtest.h>

#include "knowledge_fixture.h"

namespace rezaza::server::handlers {
namespace {

using testing_knowledge::KnowledgeCaller;
using testing_knowledge::json;
using testing_knowledge::KnowledgeServerTest;
using testing_knowledge::Reply;

const std::string kMemories = "/api/projects/proj-1/memories";

class MemoryRoutesTest : public KnowledgeServerTest {
 protected:
  json Stored(const std::string& id) {
    Reply r = DoAs(KnowledgeCaller::kUser, "GET", kMemories + "/" + id);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json_body["memory"];
  }
  std::vector<std::string> ListTitles(const std::string& query) {
    Reply r = Do("GET", kMemories + query);
    EXPECT_EQ(r.status, 200) << query << " " << r.body;
    std::vector<std::string> titles;
    for (const json& m : r.json_body["memories"]) titles.push_back(m["title"]);
    std::sort(titles.begin(), titles.end());
    return titles;
  }
};

TEST_F(MemoryRoutesTest, CreateFillsDefaultsAndTheCallerDecidesProvenance) {
  struct Case {
    KnowledgeCaller caller;
    json importance;
    std::string source;
    int want_importance;
    std::string want_source, want_status, want_created_by;
  };
  const Case cases[] = {
      {KnowledgeCaller::kUser, 0, "user", 5, "user", "approved", "user"},
      {KnowledgeCaller::kUser, nullptr, "", 5, "user", "approved", "user"},
      {KnowledgeCaller::kUser, 11, "bot", 5, "user", "approved", "user"},
      {KnowledgeCaller::kUser, 8, "agent", 8, "agent", "approved", "user"},
      {KnowledgeCaller::kAPIKey, 9, "auto", 5, "auto", "pending", "api_key"},
      {KnowledgeCaller::kAPIKey, 3, "", 3, "user", "pending", "api_key"},
  };
  for (const Case& c : cases) {
    Start(c.caller);
    json body = {{"title", "t"}, {"content", "c"}, {"memory_type", "note"}, {"source", c.source},
                 {"project_id", "proj-2"}};
    if (!c.importance.is_null()) body["importance"] = c.importance;
    Reply r = Do("POST", kMemories, body.dump());
    ASSERT_EQ(r.status, 201) << r.body;
    const json stored = Stored(r.json_body["memory"]["id"]);
    SCOPED_TRACE(testing_knowledge::CallerName(c.caller) + " importance " + c.importance.dump());
    EXPECT_EQ(stored["importance"], c.want_importance);
    EXPECT_EQ(stored["source"], c.want_source);
    EXPECT_EQ(stored["status"], c.want_status);
    EXPECT_EQ(stored["created_by"], c.want_created_by);
    EXPECT_EQ(stored["project_id"], "proj-1");
    EXPECT_EQ(stored["tags"], "[]");
    EXPECT_EQ(r.json_body["memory"], stored);
  }
}

TEST_F(MemoryRoutesTest, CreateRefusesIncompleteBodiesInOrder) {
  Start(KnowledgeCaller::kUser);
  struct Case {
    std::string body, want;
  };
  const Case cases[] = {
      {"not json", "Invalid memory data"},
      {R"({"title": 5})", "Invalid memory data"},
      {R"({"content": "c", "memory_type": "bogus"})", "Title is required"},
      {R"({"title": "t", "memory_type": "bogus"})", "Content is required"},
      {R"({"title": "t", "content": "c"})", "Memory type is required"},
      {R"({"title": "t", "content": "c", "memory_type": "Note"})",
       "Invalid memory type: Note. Must be one of: decision, pattern, gotcha, preference, architecture, "
       "convention, note"},
  };
  for (const Case& c : cases) {
    Reply r = Do("POST", kMemories, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.json_body, (json{{"error", c.want}})) << c.body;
  }
  Reply unknown_project = Do("POST", "/api/projects/nope/memories",
                             R"({"title": "t", "content": "c", "memory_type": "note"})");
  EXPECT_EQ(unknown_project.status, 500);
  EXPECT_TRUE(unknown_project.json_body["error"].get<std::string>().starts_with("Failed to create memory: "));
}

TEST_F(MemoryRoutesTest, ListFiltersByStatusAndArchivedState) {
  Start(KnowledgeCaller::kUser);
  CreateMemory({{"title", "approved"}, {"content", "c"}, {"memory_type", "note"}});
  CreateMemory({{"title", "archived"}, {"content", "c"}, {"memory_type", "note"}, {"is_archived", true}});
  const std::string rejected = CreateMemory({{"title", "rejected"}, {"content", "c"}, {"memory_type", "note"}});
  Start(KnowledgeCaller::kAPIKey);
  const std::string pending = CreateMemory({{"title", "pending"}, {"content", "c"}, {"memory_type", "note"}});
  const std::string to_reject = CreateMemory({{"title", "rejected"}, {"content", "c"}, {"memory_type", "note"}});
  Start(KnowledgeCaller::kUser);
  // The first "rejected" was approved at once; delete it and reject the API-key one.
  ASSERT_EQ(Do("DELETE", kMemories + "/" + rejected).status, 200);
  ASSERT_EQ(Do("POST", "/api/review/memories/" + to_reject + "/reject").status, 200);

  using Titles = std::vector<std::string>;
  struct Case {
    std::string query;
    Titles want;
  };
  const Case cases[] = {
      {"", {"approved", "pending"}},
      {"?status=all", {"approved", "pending", "rejected"}},
      {"?status=pending", {"pending"}},
      {"?status=rejected", {"rejected"}},
      {"?archived=false", {"approved", "pending"}},
      {"?archived=true", {"archived"}},
      {"?archived=all", {"approved", "archived", "pending"}},
      {"?archived=all&status=all", {"approved", "archived", "pending", "rejected"}},
      {"?search=pend", {"pending"}},
      {"?limit=1&offset=0", {"approved"}},
  };
  for (const Case& c : cases) {
    if (c.query.starts_with("?limit")) {
      EXPECT_EQ(ListTitles(c.query).size(), 1u);
      continue;
    }
    EXPECT_EQ(ListTitles(c.query), c.want) << c.query;
  }
  Reply bad = Do("GET", kMemories + "?status=Approved");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json_body, (json{{"error", "Invalid status: Approved"}}));

  Reply none = Do("GET", "/api/projects/proj-2/memories");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.json_body, (json{{"memories", json::array()}})) << "an empty list, never null";
  (void)pending;
}

TEST_F(MemoryRoutesTest, StatsPathIsNeverReadAsAMemoryId) {
  Start(KnowledgeCaller::kUser);
  CreateMemory({{"id", "stats"}, {"title", "t"}, {"content", "c"}, {"memory_type", "gotcha"}, {"is_pinned", true}});
  Reply r = Do("GET", kMemories + "/stats");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body, (json{{"stats",
                                {{"total_count", 1},
                                 {"active_count", 1},
                                 {"archived_count", 0},
                                 {"pinned_count", 1},
                                 {"pending_count", 0},
                                 {"by_type", {{"gotcha", 1}}},
                                 {"by_source", {{"user", 1}}}}}}));
}

TEST_F(MemoryRoutesTest, PutWithOnlyATitleUnpinsUnarchivesAndDetaches) {
  RZ_ASSERT_OK(repo_->Project.CreateProjectArea(
      {.ID = "area-1", .ProjectID = "proj-1", .Name = "api", .RelativePath = "api", .Icon = "x", .Color = "#000"}));
  Start(KnowledgeCaller::kUser);
  const std::string id = CreateMemory({{"title", "old"}, {"content", "c"}, {"memory_type", "note"},
                                       {"importance", 7}, {"is_pinned", true}, {"is_archived", true},
                                       {"area_id", "area-1"}, {"tags", R"(["x"])"}});
  Reply r = Do("PUT", kMemories + "/" + id, R"({"title": "new"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const json stored = Stored(id);
  EXPECT_EQ(stored["title"], "new");
  EXPECT_EQ(stored["content"], "c");
  EXPECT_EQ(stored["importance"], 7);
  EXPECT_EQ(stored["tags"], R"(["x"])");
  EXPECT_EQ(stored["is_pinned"], false);
  EXPECT_EQ(stored["is_archived"], false);
  EXPECT_FALSE(stored.contains("area_id"));
  EXPECT_EQ(stored["status"], "approved");

  Reply bad_type = Do("PUT", kMemories + "/" + id, R"({"memory_type": "bogus"})");
  EXPECT_EQ(bad_type.status, 400);
  EXPECT_EQ(bad_type.json_body, (json{{"error", "Invalid memory type: bogus"}}));
  EXPECT_EQ(Do("PUT", kMemories + "/missing", R"({"title": "x"})").json_body, (json{{"error", "Memory not found"}}));
  EXPECT_EQ(Do("PUT", kMemories + "/" + id, "[").json_body, (json{{"error", "Invalid memory data"}}));
}

TEST_F(MemoryRoutesTest, APIKeyEditOfContentSendsBackToReviewButTagsDoNot) {
  Start(KnowledgeCaller::kUser);
  const std::string id = CreateMemory({{"title", "t"}, {"content", "c"}, {"memory_type", "note"}, {"importance", 9}});
  Start(KnowledgeCaller::kAPIKey);
  ASSERT_EQ(Do("PUT", kMemories + "/" + id, R"({"tags": "[\"a\"]"})").status, 200);
  json stored = Stored(id);
  EXPECT_EQ(stored["status"], "approved");
  EXPECT_EQ(stored["importance"], 9);
  EXPECT_EQ(stored["tags"], R"(["a"])");

  Reply r = Do("PUT", kMemories + "/" + id, R"({"content": "rewritten"})");
  ASSERT_EQ(r.status, 200) << r.body;
  stored = Stored(id);
  EXPECT_EQ(stored["status"], "pending");
  EXPECT_EQ(stored["importance"], 5);
  EXPECT_EQ(stored["content"], "rewritten");
  EXPECT_EQ(r.json_body["memory"]["status"], "pending");

  // A person's edit of a pending memory leaves it pending.
  Start(KnowledgeCaller::kUser);
  ASSERT_EQ(Do("PUT", kMemories + "/" + id, R"({"title": "by ann"})").status, 200);
  EXPECT_EQ(Stored(id)["status"], "pending");
}

TEST_F(MemoryRoutesTest, UnknownIdsAnswer404ForReadsAnd500ForFlagsAndDelete) {
  Start(KnowledgeCaller::kUser);
  EXPECT_EQ(Do("GET", kMemories + "/ghost").json_body, (json{{"error", "Memory not found"}}));
  struct Case {
    std::string method, path, body, prefix;
  };
  const Case cases[] = {
      {"POST", "/ghost/pin", R"({"pinned": true})", "Failed to update pin status: "},
      {"POST", "/ghost/archive", R"({"archived": true})", "Failed to update archive status: "},
      {"DELETE", "/ghost", "", "Failed to delete memory: "},
  };
  for (const Case& c : cases) {
    Reply r = Do(c.method, kMemories + c.path, c.body);
    EXPECT_EQ(r.status, 500) << c.path;
    const std::string msg = r.json_body.value("error", "");
    EXPECT_TRUE(msg.starts_with(c.prefix)) << msg;
    EXPECT_TRUE(msg.ends_with("memory not found: ghost")) << msg;
  }
}

TEST_F(MemoryRoutesTest, PinAndArchiveSetTheSentFlag) {
  Start(KnowledgeCaller::kUser);
  const std::string id = CreateMemory({{"title", "t"}, {"content", "c"}, {"memory_type", "note"}});
  EXPECT_EQ(Do("POST", kMemories + "/" + id + "/pin", R"({"pinned": true})").json_body,
            (json{{"success", true}, {"pinned", true}}));
  EXPECT_EQ(Stored(id)["is_pinned"], true);
  EXPECT_EQ(Do("POST", kMemories + "/" + id + "/pin", "{}").json_body, (json{{"success", true}, {"pinned", false}}));
  EXPECT_EQ(Stored(id)["is_pinned"], false);
  EXPECT_EQ(Do("POST", kMemories + "/" + id + "/archive", R"({"archived": true})").json_body,
            (json{{"success", true}, {"archived", true}}));
  EXPECT_EQ(Stored(id)["is_archived"], true);
  EXPECT_EQ(Do("POST", kMemories + "/" + id + "/pin", "oops").json_body, (json{{"error", "Invalid request body"}}));
}

}  // namespace
}  // namespace rezaza::server::handlers
