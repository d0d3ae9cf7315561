// The memories repository over a real file: creation defaults, filters of the listing, the
// choice and order of the memories injected into a session, updates that may only send a
// memory back to review, use counters and figures.
#include "database/memory_repository.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_codec.h"
#include "base/uuid.h"
#include "content_fixture.h"

namespace rezaza::database::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Exercises the memories repository that ContentTest provides through memories(), with two
// projects and two areas set up before each test. Tests create memories through Add or directly,
// then compare what the listings, injection and statistics return, mostly by title. CreateMemory
// and UpdateMemory write back into the record they are given, so tests go on using the same object
// for its ID and times. SQL through pool() is used where a test needs a state of its own choosing,
// such as an old update time.
class MemoryRepositoryTest : public ContentTest {
 protected:
  // Both areas belong to p1. p2 has none and serves to show that queries on p1 leave out another
  // project's memories.
  void SetUp() override {
    ContentTest::SetUp();
    AddProject("p1");
    AddProject("p2");
    AddArea("A", "p1");
    AddArea("B", "p1");
  }

  // Creates a memory of p1 and returns its id.
  std::string Add(const std::string& title, void (*edit)(Memory&) = nullptr) {
    // The edit runs before the insert, so its changes are part of the created row. It is a plain
    // function pointer, so the lambdas passed to Add cannot capture anything.
    Memory m = NewMemory("p1", title);
    if (edit) edit(m);
    auto st = memories().CreateMemory(m);
    EXPECT_TRUE(st.ok()) << st.error().message();
    return m.ID;
  }

  std::vector<std::string> Titles(const MemoryQuery& q) {
    auto got = memories().GetMemories(q);
    EXPECT_TRUE(got.ok()) << got.error().message();
    // A failed query yields a title no test expects, so it cannot pass for an empty result where a
    // test wants no matches.
    return got ? MemoryTitles(*got) : std::vector<std::string>{"<error>"};
  }
};

TEST_F(MemoryRepositoryTest, CreateFillsDefaultsIntoTheRecordAndReadsBackEqual) {
  Memory m = NewMemory("p1", "first");
  m.AreaID = "A";
  RZ_ASSERT_OK(memories().CreateMemory(m));
  EXPECT_TRUE(base::IsValidUUID(m.ID));
  // 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(m.ID.size(), 36u);
  EXPECT_EQ(m.CreatedBy, "user");
  EXPECT_EQ(m.Status, "approved");
  EXPECT_FALSE(m.CreatedAt.IsZero());
  // A new memory starts with equal times, so a later update is the first thing that can set them
  // apart.
  EXPECT_EQ(m.CreatedAt, m.UpdatedAt);

  RZ_ASSERT_OK_AND_ASSIGN(auto got, memories().GetMemory(m.ID));
  ASSERT_TRUE(got.has_value());
  // m now holds the defaults that CreateMemory filled in, so this also shows that the caller's
  // record and the stored row agree on them.
  EXPECT_EQ(*got, m);
  EXPECT_FALSE(got->ReviewedBy.has_value());
  EXPECT_FALSE(got->ReviewedAt.has_value());
}

TEST_F(MemoryRepositoryTest, SessionIsStoredOnlyWhenItNamesAnAgentSession) {
  AddSession("s1", "p1");
  Memory known = NewMemory("p1", "known");
  known.SessionID = "s1";
  Memory unknown = NewMemory("p1", "unknown");
  // An unknown session is not an error: the memory is created and the session is dropped from the
  // stored row.
  unknown.SessionID = "no-such-session";
  RZ_ASSERT_OK(memories().CreateMemory(known));
  RZ_ASSERT_OK(memories().CreateMemory(unknown));
  RZ_ASSERT_OK_AND_ASSIGN(auto got_known, memories().GetMemory(known.ID));
  RZ_ASSERT_OK_AND_ASSIGN(auto got_unknown, memories().GetMemory(unknown.ID));
  EXPECT_EQ(got_known->SessionID, "s1");
  EXPECT_FALSE(got_unknown->SessionID.has_value());
}

TEST_F(MemoryRepositoryTest, StoreRefusesTypeOutsideTheSeven) {
  Memory m = NewMemory("p1", "idea");
  // The refusal comes from the table's named constraint, and the count below shows that no row was
  // left behind.
  m.MemoryType = "idea";
  auto st = memories().CreateMemory(m);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "failed to create memory: CHECK constraint failed: memory_type_check");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM memories"), 0);
}

TEST_F(MemoryRepositoryTest, UnknownIdIsNoMemoryForReadsAndAnErrorForChanges) {
  // A read of an unknown id succeeds with an empty optional, so callers must check has_value() as
  // well as the status.
  RZ_ASSERT_OK_AND_ASSIGN(auto got, memories().GetMemory("x"));
  EXPECT_FALSE(got.has_value());
  Memory ghost = NewMemory("p1", "ghost");
  ghost.ID = "x";
  // All four calls run while the list is built, before the first check. Each must report the
  // missing id instead of passing as a change to zero rows.
  for (const base::Status& st :
       {memories().DeleteMemory("x"), memories().ArchiveMemory("x", true),
        memories().PinMemory("x", true), memories().UpdateMemory(ghost)}) {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "memory not found: x");
  }
}

TEST_F(MemoryRepositoryTest, QueryFiltersCombine) {
  // Tags is one string holding a JSON array, not a list of strings.
  Add("plain", [](Memory& m) { m.Tags = R"(["db","sql"])"; });
  // Contains "db" as part of a longer tag, so a plain substring match would wrongly return it for
  // the tag "db".
  Add("dbx", [](Memory& m) { m.Tags = R"(["dbx"])"; });
  Add("archived", [](Memory& m) { m.IsArchived = true; });
  Add("pinned", [](Memory& m) {
    m.IsPinned = true;
    m.Importance = 1;
  });
  Add("of A", [](Memory& m) {
    m.AreaID = "A";
    m.MemoryType = "gotcha";
    // Upper case here against lower case in the query, and the word is in the content only, so one
    // case covers both rules of the search.
    m.Content = "Watch the MIGRATION order";
  });
  // A pending memory still appears in the default listing: without Statuses, the status does not
  // restrict the result.
  Add("waiting", [](Memory& m) { m.Status = "pending"; });
  Memory other = NewMemory("p2", "other project");
  RZ_ASSERT_OK(memories().CreateMemory(other));

  struct Case {
    const char* name;
    MemoryQuery query;
    // Only the result is sorted before the comparison, so each list here must itself be written in
    // ascending order.
    std::vector<std::string> want;  // any order; compared sorted
  };
  const Case cases[] = {
      {"defaults: unarchived only", {.ProjectID = "p1"}, {"dbx", "of A", "pinned", "plain", "waiting"}},
      {"archived only", {.ProjectID = "p1", .Archived = true}, {"archived"}},
      {"include archived wins over Archived",
       {.ProjectID = "p1", .Archived = false, .IncludeArchived = true},
       {"archived", "dbx", "of A", "pinned", "plain", "waiting"}},
      {"tag is a whole element", {.ProjectID = "p1", .Tags = {"db"}}, {"plain"}},
      {"every tag must occur", {.ProjectID = "p1", .Tags = {"db", "dbx"}}, {}},
      {"area", {.ProjectID = "p1", .AreaID = "A"}, {"of A"}},
      {"type", {.ProjectID = "p1", .MemoryType = "gotcha"}, {"of A"}},
      {"pinned", {.ProjectID = "p1", .Pinned = true}, {"pinned"}},
      {"search ignores case, title or content", {.ProjectID = "p1", .Search = "migration"}, {"of A"}},
      {"search in title", {.ProjectID = "p1", .Search = "PLA"}, {"plain"}},
      {"statuses", {.ProjectID = "p1", .Statuses = {"pending", "rejected"}}, {"waiting"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got = Titles(c.query);
    std::sort(got.begin(), got.end());
    EXPECT_THAT(got, ElementsAreArray(c.want)) << c.name;
  }
}

TEST_F(MemoryRepositoryTest, QueryOrdersPinnedThenImportanceThenUpdateAndPages) {
  // Importance equals the number in the title, so the expected order can be read off the names:
  // m12 first, m1 last.
  for (int i = 1; i <= 12; ++i) {
    Memory m = NewMemory("p1", "m" + std::to_string(i));
    m.Importance = i;
    RZ_ASSERT_OK(memories().CreateMemory(m));
  }
  // The lowest importance in the set, yet it must come first, which shows that pinning outranks
  // importance.
  Add("pinned low", [](Memory& m) {
    m.IsPinned = true;
    m.Importance = 1;
  });
  // Same importance: the later update comes first.
  Add("m12 twin", [](Memory& m) { m.Importance = 12; });
  // Gives m12 an update time far older than its twin's, so the tie at importance 12 does not
  // depend on how quickly the two were created.
  RZ_ASSERT_OK(pool().Exec("UPDATE memories SET updated_at = '2000-01-01 00:00:00+00:00' WHERE title = 'm12'"));

  EXPECT_THAT(Titles({.ProjectID = "p1", .Limit = 4}),
              ElementsAre("pinned low", "m12 twin", "m12", "m11"));
  // The full order is pinned low, m12 twin, m12, m11, m10, m9 and so on. Skipping five therefore
  // starts at m9.
  EXPECT_THAT(Titles({.ProjectID = "p1", .Limit = 5, .Offset = 5}),
              ElementsAre("m9", "m8", "m7", "m6", "m5"));
  RZ_ASSERT_OK_AND_ASSIGN(auto by_project, memories().GetMemoriesByProject("p1", false));
  // 12 numbered memories, the pinned one and the twin.
  EXPECT_EQ(by_project.size(), 14u);
  EXPECT_EQ(by_project.front().Title, "pinned low");
}

TEST_F(MemoryRepositoryTest, QueryLimitDefaultsTo100) {
  // One more than the default limit, so a cut at 100 shows.
  for (int i = 0; i < 101; ++i) Add("m" + std::to_string(i));
  RZ_ASSERT_OK_AND_ASSIGN(auto got, memories().GetMemories({.ProjectID = "p1", .Limit = 0}));
  EXPECT_EQ(got.size(), 100u);
  // The listing by project is not held to that default and returns all 101.
  RZ_ASSERT_OK_AND_ASSIGN(auto all, memories().GetMemoriesByProject("p1", true));
  EXPECT_EQ(all.size(), 101u);
}

// Search text and tags reach the statement only as bound values.
TEST_F(MemoryRepositoryTest, QueryTextsAreValuesNotStatements) {
  // The tag would close a quoted string and comment out the rest if it were pasted into the
  // statement. As a bound value it is just a tag, and the query below finds it by exact match.
  Add("quote's", [](Memory& m) { m.Tags = R"(["x') OR 1=1 --"])"; });
  Add("other");
  // Pasted into the SQL, this text would make the condition true and return rows. As a value it
  // matches no title or content.
  EXPECT_THAT(Titles({.ProjectID = "p1", .Search = "' OR '1'='1"}), IsEmpty());
  EXPECT_THAT(Titles({.ProjectID = "p1", .Tags = {"x') OR 1=1 --"}}), ElementsAre("quote's"));
  EXPECT_THAT(Titles({.ProjectID = "p1", .Search = "quote's"}), ElementsAre("quote's"));
}

TEST_F(MemoryRepositoryTest, InjectionOrdersPinnedThenAreaThenProjectWideThenOtherAreas) {
  // Importance rises against the expected order (3 for A, 9 project-wide, 10 for B), so the order
  // can only come from the area rank and not from importance.
  Add("A", [](Memory& m) {
    m.AreaID = "A";
    m.Importance = 3;
  });
  Add("project-wide", [](Memory& m) { m.Importance = 9; });
  Add("B", [](Memory& m) {
    m.AreaID = "B";
    m.Importance = 10;
  });
  // Pinned, but in the other area and with the lowest importance: being pinned must win over both.
  Add("pinned B", [](Memory& m) {
    m.AreaID = "B";
    m.IsPinned = true;
    m.Importance = 1;
  });
  // A limit of 0 does not mean an empty result; all four memories come back.
  RZ_ASSERT_OK_AND_ASSIGN(auto for_a, memories().GetActiveMemoriesForInjection("p1", "A", 0));
  EXPECT_THAT(MemoryTitles(for_a), ElementsAre("pinned B", "A", "project-wide", "B"));
  // Without an area, project-wide memories come before those of every area.
  RZ_ASSERT_OK_AND_ASSIGN(auto no_area, memories().GetActiveMemoriesForInjection("p1", std::nullopt, 0));
  // With no area given, A and B share the last rank and importance decides between them: 10 before
  // 3.
  EXPECT_THAT(MemoryTitles(no_area), ElementsAre("pinned B", "project-wide", "B", "A"));
  // The limit is applied after the ordering, so the two highest ranked memories remain.
  RZ_ASSERT_OK_AND_ASSIGN(auto two, memories().GetActiveMemoriesForInjection("p1", "A", 2));
  EXPECT_THAT(MemoryTitles(two), ElementsAre("pinned B", "A"));
}

TEST_F(MemoryRepositoryTest, InjectionTakesOnlyApprovedUnarchivedAndAtMostTen) {
  // Pinned, so it would lead the result if the status were not filtered. The two memories after it
  // have the highest importance used here for the same reason.
  Add("pending", [](Memory& m) {
    m.Status = "pending";
    m.IsPinned = true;
  });
  Add("rejected", [](Memory& m) {
    m.Status = "rejected";
    m.Importance = 10;
  });
  Add("archived", [](Memory& m) {
    m.IsArchived = true;
    m.Importance = 10;
  });
  // Two more than the cap, so the result must be cut to 10. The limit of -1 below selects that
  // default too.
  for (int i = 0; i < 12; ++i) Add("ok" + std::to_string(i));
  RZ_ASSERT_OK_AND_ASSIGN(auto got, memories().GetActiveMemoriesForInjection("p1", std::nullopt, -1));
  ASSERT_EQ(got.size(), 10u);
  for (const Memory& m : got) {
    EXPECT_EQ(m.Status, "approved") << m.Title;
    EXPECT_FALSE(m.IsArchived) << m.Title;
  }
}

TEST_F(MemoryRepositoryTest, UpdateCanOnlySendBackToPending) {
  struct Case {
    const char* stored;
    const char* asked;
    const char* want;
  };
  // Of these status changes only approved to pending takes effect. The others leave the stored
  // status alone but, as checked below, still save the remaining fields without an error.
  for (const Case& c : {Case{"pending", "approved", "pending"}, Case{"approved", "pending", "pending"},
                        Case{"approved", "rejected", "approved"}, Case{"rejected", "approved", "rejected"}}) {
    Memory m = NewMemory("p1", std::string(c.stored) + "->" + c.asked);
    m.Status = c.stored;
    m.Source = "agent";
    m.CreatedBy = "agent:s9";
    RZ_ASSERT_OK(memories().CreateMemory(m));
    // Taken before the update, because UpdateMemory overwrites m.UpdatedAt with the new time.
    const base::Time created = m.UpdatedAt;
    m.Status = c.asked;
    m.Title = "edited";
    m.AreaID = "B";
    // Origin fields cannot be edited: the sent values are ignored and the stored "agent" and
    // "agent:s9" remain.
    m.Source = "user";
    m.CreatedBy = "user";
    RZ_ASSERT_OK(memories().UpdateMemory(m));
    // Not earlier, rather than strictly later, since two clock readings close together may be
    // equal.
    EXPECT_FALSE(m.UpdatedAt.Before(created));
    RZ_ASSERT_OK_AND_ASSIGN(auto got, memories().GetMemory(m.ID));
    EXPECT_EQ(got->Status, c.want) << c.stored << " " << c.asked;
    EXPECT_EQ(got->Title, "edited");
    EXPECT_EQ(got->AreaID, "B");
    EXPECT_EQ(got->Source, "agent");
    EXPECT_EQ(got->CreatedBy, "agent:s9");
    EXPECT_EQ(got->UpdatedAt, m.UpdatedAt);
  }
}

TEST_F(MemoryRepositoryTest, ArchiveAndPinSetTheirFlags) {
  const std::string id = Add("flagged");
  RZ_ASSERT_OK(memories().ArchiveMemory(id, true));
  RZ_ASSERT_OK(memories().PinMemory(id, true));
  RZ_ASSERT_OK_AND_ASSIGN(auto got, memories().GetMemory(id));
  EXPECT_TRUE(got->IsArchived);
  EXPECT_TRUE(got->IsPinned);
  // The flag argument works both ways: false takes the memory out of the archive again.
  RZ_ASSERT_OK(memories().ArchiveMemory(id, false));
  RZ_ASSERT_OK_AND_ASSIGN(got, memories().GetMemory(id));
  EXPECT_FALSE(got->IsArchived);
  RZ_ASSERT_OK(memories().DeleteMemory(id));
  RZ_ASSERT_OK_AND_ASSIGN(got, memories().GetMemory(id));
  EXPECT_FALSE(got.has_value());
}

TEST_F(MemoryRepositoryTest, AccessCountRisesOncePerMemory) {
  const std::string a = Add("a");
  const std::string b = Add("b");
  // An empty list is accepted and changes nothing.
  RZ_ASSERT_OK(memories().IncrementAccessCount({}));
  // The repeated id counts once, so a ends at 1 and not 2, and the unknown id is skipped without
  // an error.
  const std::vector<std::string> ids{a, a, "unknown"};
  RZ_ASSERT_OK(memories().IncrementAccessCount(ids));
  RZ_ASSERT_OK_AND_ASSIGN(auto got_a, memories().GetMemory(a));
  RZ_ASSERT_OK_AND_ASSIGN(auto got_b, memories().GetMemory(b));
  EXPECT_EQ(got_a->AccessCount, 1);
  EXPECT_TRUE(got_a->LastAccessedAt.has_value());
  EXPECT_EQ(got_b->AccessCount, 0);
  EXPECT_FALSE(got_b->LastAccessedAt.has_value());
}

TEST_F(MemoryRepositoryTest, StatsCountUnarchivedByTypeAndSource) {
  RZ_ASSERT_OK_AND_ASSIGN(MemoryStats empty, memories().GetMemoryStats("p1"));
  // A project without memories gives zeros and empty maps, not an error.
  EXPECT_EQ(empty, MemoryStats{});

  Add("n1");
  Add("n2", [](Memory& m) { m.IsPinned = true; });
  Add("g", [](Memory& m) {
    m.MemoryType = "gotcha";
    m.Source = "agent";
    m.Status = "pending";
  });
  // Archived, pinned and pending at once. It adds to the total and the archived count only, so
  // PinnedCount stays 1 (n2), PendingCount stays 1 (g) and "note" stays 2 (n1 and n2).
  Add("old", [](Memory& m) {
    m.IsArchived = true;
    m.IsPinned = true;
    m.Status = "pending";
  });
  RZ_ASSERT_OK_AND_ASSIGN(MemoryStats stats, memories().GetMemoryStats("p1"));
  EXPECT_EQ(stats, (MemoryStats{.TotalCount = 4,
                                .ActiveCount = 3,
                                .ArchivedCount = 1,
                                .PinnedCount = 1,
                                .PendingCount = 1,
                                .ByType = {{"gotcha", 1}, {"note", 2}},
                                .BySource = {{"agent", 1}, {"user", 2}}}));
}

TEST_F(MemoryRepositoryTest, ListsReportAnIterationError) {
  Add("a");
  BreakReadsOf("memories");
  struct Case {
    const char* name;
    base::Status status;
  };
  // The three lists are read while this array is built, after the reads were broken, and only
  // their statuses are kept.
  const Case cases[] = {
      {"query", StatusOf(memories().GetMemories({.ProjectID = "p1"}))},
      {"by project", StatusOf(memories().GetMemoriesByProject("p1", true))},
      {"injection", StatusOf(memories().GetActiveMemoriesForInjection("p1", std::nullopt, 10))},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.status.ok()) << c.name;
    // An error met while reading rows must fail the call instead of returning a shorter list. The
    // message arrives without a prefix.
    EXPECT_EQ(c.status.error().message(), "malformed JSON") << c.name;
  }
}

TEST(MemoryJsonTest, LeavesOutAbsentFieldsAndSendsTagsAsText) {
  Memory m;
  m.ID = "m1";
  m.ProjectID = "p1";
  m.MemoryType = "note";
  m.Title = "t";
  m.Content = "c";
  // The array travels as a JSON string, which is why its quotes appear escaped in the expected
  // text.
  m.Tags = R"(["db"])";
  m.Importance = 5;
  m.Source = "user";
  // 120000000 nanoseconds print as .12, because trailing zeros of the fraction are dropped.
  m.CreatedAt = base::Date(2024, 3, 5, 7, 8, 9, 120000000, base::Location::UTC());
  m.UpdatedAt = m.CreatedAt;
  m.CreatedBy = "user";
  m.Status = "approved";
  // Compares the whole text, so the order of the keys is fixed too. Fields that were not set, such
  // as the area, session and review, do not appear.
  EXPECT_EQ(base::json::Dump(base::json::Value(m)),
            R"({"id":"m1","project_id":"p1","memory_type":"note","title":"t","content":"c",)"
            R"("tags":"[\"db\"]","importance":5,"is_pinned":false,"is_archived":false,)"
            R"("source":"user","access_count":0,"created_at":"2024-03-05T07:08:09.12Z",)"
            R"("updated_at":"2024-03-05T07:08:09.12Z","created_by":"user","status":"approved"})");
}

}  // namespace
}  // namespace rezaza::database::testing
