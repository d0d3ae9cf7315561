// The conversation loader over real files in a temporary HOME.
#include "analytics/conversation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "analytics/transcript_reader.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::analytics {
namespace {

namespace fs = std::filesystem;

class LoaderTest : public ::testing::Test {
 protected:
  std::string ClaudeDir() const { return (home_.path() / ".claude").string(); }
  fs::path Write(const std::string& rel, const std::string& content) {
    fs::path p = home_.path() / ".claude" / rel;
    fs::create_directories(p.parent_path());
    // Binary mode keeps the size equal to the string's length, which the size and token checks
    // rely on. The temporary stream closes at the end of the statement, so the content is written
    // before a test loads it.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // A failed load is recorded and gives an empty list, so the caller's size check stops the test.
  std::vector<Conversation> Load() {
    ConversationAnalyzer analyzer(ClaudeDir());
    StateCalculator calc;
    auto out = analyzer.LoadConversations(calc);
    EXPECT_TRUE(out.ok());
    return out.ok() ? *out : std::vector<Conversation>{};
  }
  // The pointer refers into the caller's list and is valid as long as that list is. A missing id
  // gives null after a recorded failure, so callers assert before they use it.
  const Conversation* Find(const std::vector<Conversation>& list, const std::string& id) {
    for (const auto& c : list) {
      if (c.ID == id) return &c;
    }
    ADD_FAILURE() << "no conversation " << id;
    return nullptr;
  }

  rezaza::testing::TempHome home_;
};

TEST_F(LoaderTest, RecordsCarryIdProjectSizeAndTokens) {
  Write("projects/-Users-me-app/abc.jsonl", "{\"a\":1}\n");  // 8 bytes
  Write("top.jsonl", "0123456789");                          // 10 bytes, no message
  // Another extension, so the file is not listed although its content is valid JSON.
  Write("projects/-Users-me-app/notes.txt", "{}\n");
  auto list = Load();
  ASSERT_EQ(list.size(), 2u);
  const Conversation* abc = Find(list, "abc");
  ASSERT_NE(abc, nullptr);
  EXPECT_EQ(abc->Filename, "abc.jsonl");
  EXPECT_EQ(abc->Project, "-Users-me-app");
  EXPECT_EQ(abc->FilePath, ClaudeDir() + "/projects/-Users-me-app/abc.jsonl");
  EXPECT_EQ(abc->MessageCount, 1);
  EXPECT_EQ(abc->FileSize, 8);
  // Tokens follow from the size: 8 bytes give 2, and the 10 bytes of top.jsonl also give 2, which
  // fits a quarter rounded down.
  EXPECT_EQ(abc->Tokens, 2);
  const Conversation* top = Find(list, "top");
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->Project, ".claude");
  EXPECT_EQ(top->Tokens, 2);
  // A file without a single message is still listed; its content merely adds nothing to the count.
  EXPECT_EQ(top->MessageCount, 0);
  EXPECT_EQ(top->Status, "active");  // just written
  EXPECT_EQ(top->ConversationState, "Claude Code working...");
  EXPECT_EQ(top->LastModified, top->Created);
}

TEST_F(LoaderTest, NewestFirst) {
  fs::path old_file = Write("projects/p/old.jsonl", "{}\n");
  Write("projects/p/new.jsonl", "{}\n");
  // Both files were just written and could have nearly equal times. Moving one back two hours
  // fixes the order and also makes that file inactive.
  fs::last_write_time(old_file, fs::file_time_type::clock::now() - std::chrono::hours(2));
  auto list = Load();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, "new");
  EXPECT_EQ(list[1].ID, "old");
  EXPECT_EQ(list[1].Status, "inactive");
  EXPECT_EQ(list[1].ConversationState, "Inactive");  // no role, zero time, two hours old
}

TEST(ProjectFromPathTest, Table) {
  struct Case {
    std::string_view path, want;
  };
  for (auto [path, want] : {Case{"/h/.claude/projects/-Users-me-app/abc.jsonl", "-Users-me-app"},
                            Case{"/h/.claude/projects/x/sub/abc.jsonl", "x"},
                            Case{"/h/.claude/abc.jsonl", ".claude"},
                            Case{"/h/.claude/archive/2025-01-01_00-00-00/projects/p/a.jsonl", "p"},
                            Case{"/h/.claude/projects//a.jsonl", "Unknown"},
                            Case{"/h/.claude/todos/projects", "todos"}}) {
    EXPECT_EQ(ExtractProjectFromPath(path), want) << path;
  }
}

// Which lines count as messages, and what the latest message is.
TEST(TranscriptReaderTest, CountsObjectAndNullLinesOnly) {
  struct Case {
    std::string text;
    std::int64_t messages;
    std::string latest_role;
  };
  const std::string kUser = R"({"timestamp":"2025-01-01T10:00:00Z","message":{"role":"user"}})";
  const std::string kAssistant = R"({"timestamp":"2025-01-01T10:05:00.5Z","message":{"role":"assistant","content":[]}})";
  // Lines are judged one by one, so a broken one costs only itself: {"x":tru} is dropped and the
  // user line after it still counts as 1. A message that is text and not an object counts too, but
  // gives no role.
  for (const Case& c : std::vector<Case>{
           {kUser + "\n" + kAssistant + "\n", 2, "assistant"},
           {kAssistant + "\n" + kUser + "\n", 2, "assistant"},  // by time, not by order
           {"[1,2]\n42\n\"s\"\ntrue\n{\"a\":\n\n   \n", 0, ""},
           {"null\n", 1, ""},
           {"  " + kUser + " \r\n", 1, "user"},
           {"{\"x\":tru}\n" + kUser, 1, "user"},  // broken member the decoder would skip
           {"{\"message\":\"text\"}\n", 1, ""},
           {"{\"message\":{\"role\":\"user\",\"role\":\"assistant\"}}\n", 1, "assistant"},  // last key wins
           {"{\"message\":{\"role\":\"us\\u0065r\"}}\n", 1, "user"},
           {"{\"message\":{\"role\":\"user\"},\"t\":\"\xff\xfe\"}\n", 1, "user"},  // invalid UTF-8 is read
           {"{\"message\":{\"role\":\"user\"},\"t\":\"\\ud800\"}\n", 1, "user"},    // lone surrogate
           {std::string(2000, '[') + std::string(2000, ']') + "\n{}\n", 1, ""},      // deep, not an object
           {"{\"n\":1e999}\n", 0, ""},                                              // out of range for Go
       }) {
    TranscriptReader reader;
    TranscriptScan scan = reader.ReadText(c.text);
    EXPECT_EQ(scan.messages, c.messages) << c.text.substr(0, 80);
    EXPECT_EQ(scan.latest_role, c.latest_role) << c.text.substr(0, 80);
    // The byte count covers the whole text, including blank lines and lines that were not counted
    // as messages.
    EXPECT_EQ(scan.bytes, static_cast<std::int64_t>(c.text.size()));
  }
}

// An unreadable timestamp does not drop the line: it still counts as a message and supplies the
// role, just with the zero time.
TEST(TranscriptReaderTest, BadTimestampIsTheZeroTime) {
  TranscriptReader reader;
  TranscriptScan scan = reader.ReadText(R"({"timestamp":"yesterday","message":{"role":"user"}})");
  ASSERT_EQ(scan.messages, 1);
  EXPECT_TRUE(scan.latest.ToTime().IsZero());
  EXPECT_EQ(scan.latest_role, "user");
}

TEST(TranscriptReaderTest, TimestampsReadAsGoReadsRFC3339) {
  struct Case {
    std::string_view text;
    bool ok;
    std::int64_t sec;
    std::int32_t nsec;
  };
  // An offset is taken off to reach UTC, so 12:00 at +02:00 has the same seconds as 10:00Z.
  // February 29 is accepted in 2024 and refused in 2025, and a dot needs at least one digit after
  // it.
  for (auto c : {Case{"2025-01-01T10:00:00Z", true, 1735725600, 0},
                 Case{"2025-01-01T10:00:00.123456789Z", true, 1735725600, 123456789},
                 Case{"2025-01-01T12:00:00+02:00", true, 1735725600, 0},
                 Case{"2024-02-29T00:00:00Z", true, 1709164800, 0},
                 Case{"2025-02-29T00:00:00Z", false, 0, 0},
                 Case{"2025-01-01 10:00:00Z", false, 0, 0},
                 Case{"2025-01-01T10:00:00.Z", false, 0, 0}}) {
    Instant got;
    EXPECT_EQ(ParseTimestamp(c.text, got), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got.sec, c.sec) << c.text;
      EXPECT_EQ(got.nsec, c.nsec) << c.text;
    }
  }
}

// Lines longer than the read buffer are put together; one past the line limit is read
// past without holding it, and the lines around it still count.
TEST(TranscriptReaderTest, LongLinesAcrossBuffersAndPastTheLimit) {
  // More than twice the buffer, so the line cannot fit in two reads, and the odd 17 bytes keep its
  // end off a buffer boundary.
  const std::string big_member(kTranscriptReadBufferBytes * 2 + 17, 'x');
  const std::string long_line = R"({"message":{"role":"user"},"pad":")" + big_member + "\"}";
  const std::string too_long = "{\"pad\":\"" + std::string(kMaxTranscriptLineBytes + 10, 'y') + "\"}";
  TranscriptReader reader;
  TranscriptScan scan = reader.ReadText("{}\n" + long_line + "\n" + too_long + "\n" + "null");
  // Four lines go in and three count: {}, the long line and the final null, which has no newline
  // after it. The line over the limit is left out.
  EXPECT_EQ(scan.messages, 3);
  EXPECT_EQ(scan.latest_role, "");  // all zero times: the last one read counts as latest
}

TEST_F(LoaderTest, WalkFollowsNoFolderLinkAndSkipsWhatCannotBeRead) {
  Write("projects/p/a.jsonl", "{}\n");
  // The link leads back to .claude itself, so a walk that followed it would come upon the same
  // transcripts again.
  fs::create_directory_symlink(home_.path() / ".claude", home_.path() / ".claude" / "projects" / "loop");
  fs::create_symlink(home_.path() / ".claude" / "projects" / "p" / "a.jsonl",
                     home_.path() / ".claude" / "projects" / "p" / "linked.jsonl");
  // Opening a FIFO for reading normally blocks until a writer appears, so a loader that did not
  // skip it would hang here.
  ASSERT_EQ(::mkfifo((home_.path() / ".claude" / "fifo.jsonl").c_str(), 0644), 0);
  fs::path locked = home_.path() / ".claude" / "locked";
  Write("locked/b.jsonl", "{}\n");
  fs::permissions(locked, fs::perms::none);
  auto list = Load();
  // The rights are restored before the checks, so that the folder's content can be deleted again
  // even if one of them fails.
  fs::permissions(locked, fs::perms::owner_all);
  std::set<std::string> ids;
  for (const auto& c : list) ids.insert(c.ID);
  // A file link is read like the file (as the walk reports it); root may read "locked".
  EXPECT_TRUE(ids.count("a") == 1 && ids.count("linked") == 1) << list.size();
  EXPECT_EQ(ids.count("fifo"), 0u);
  // At most a, linked and, where the permissions do not hold the reader back, b from the locked
  // folder.
  EXPECT_LE(list.size(), 3u);
}

// A missing directory is no error: Load also expects an OK status, so the result has to be a
// successful empty list.
TEST_F(LoaderTest, MissingDirectoryGivesAnEmptyList) { EXPECT_TRUE(Load().empty()); }

TEST_F(LoaderTest, ManyFilesAcrossThreadsAllCounted) {
  // The files spread over 7 project folders, and the running number in each name keeps the ids
  // distinct. Two lines per file mean that a count other than 2 shows lost or mixed-up results.
  for (int i = 0; i < 300; ++i) Write("projects/p" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".jsonl", "{}\n{}\n");
  auto list = Load();
  ASSERT_EQ(list.size(), 300u);
  for (const auto& c : list) EXPECT_EQ(c.MessageCount, 2) << c.ID;
}

class ArchiveTest : public LoaderTest {};

TEST_F(ArchiveTest, ArchiveMovesTranscriptsAndPassesOverTheArchive) {
  Write("projects/p/a.jsonl", "{}\n");
  Write("b.jsonl", "{}\n");
  Write("projects/p/keep.txt", "x");
  Write("archive/2020-01-01_00-00-00/projects/p/old.jsonl", "{}\n");
  Write("archived-notes/c.jsonl", "{}\n");  // its path holds the archive root as text
  ConversationAnalyzer analyzer(ClaudeDir());
  RZ_ASSERT_OK(analyzer.ArchiveConversations());
  RZ_ASSERT_OK(analyzer.ArchiveConversations());  // the same second again: nothing left to move
  EXPECT_FALSE(fs::exists(home_.path() / ".claude/projects/p/a.jsonl"));
  EXPECT_FALSE(fs::exists(home_.path() / ".claude/b.jsonl"));
  EXPECT_TRUE(fs::exists(home_.path() / ".claude/projects/p/keep.txt"));
  EXPECT_TRUE(fs::exists(home_.path() / ".claude/archive/2020-01-01_00-00-00/projects/p/old.jsonl"));
  EXPECT_TRUE(fs::exists(home_.path() / ".claude/archived-notes/c.jsonl"));
  int moved = 0;
  for (const auto& e : fs::recursive_directory_iterator(home_.path() / ".claude/archive")) {
    // Leaves out the transcript that was in the archive from the start, so just the newly moved
    // files are counted.
    if (e.path().extension() == ".jsonl" && e.path().string().find("2020-01-01") == std::string::npos) {
      ++moved;
      const std::string rel = e.path().string();
      // A moved file keeps its path relative to .claude below the new archive folder, which is why
      // its project can still be read from the path.
      EXPECT_TRUE(rel.ends_with("/projects/p/a.jsonl") || rel.ends_with("/b.jsonl")) << rel;
    }
  }
  EXPECT_EQ(moved, 2);
  // Archived transcripts keep their ids and projects when loaded again.
  auto list = Load();
  // The two moved files, the one archived before and the one in archived-notes: loading walks the
  // archive as well, though archiving passes over it.
  EXPECT_EQ(list.size(), 4u);
}

TEST_F(ArchiveTest, ArchiveFolderThatCannotBeMadeIsReported) {
  // A regular file takes the name that the archive folder needs, so the folder cannot be created.
  Write("archive", "a file where the folder should be");
  ConversationAnalyzer analyzer(ClaudeDir());
  auto st = analyzer.ArchiveConversations();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().message().starts_with("failed to create archive directory: ")) << st.error().message();
}

TEST_F(ArchiveTest, ClearDeletesTranscriptsOutsideTheArchiveOnly) {
  Write("projects/p/a.jsonl", "{}\n");
  // The extension .json is close to .jsonl but does not match, so the file must survive the
  // clearing.
  Write("projects/p/keep.json", "{}");
  Write("archive/x/a.jsonl", "{}\n");
  ConversationAnalyzer analyzer(ClaudeDir());
  RZ_ASSERT_OK(analyzer.ClearConversations());
  EXPECT_FALSE(fs::exists(home_.path() / ".claude/projects/p/a.jsonl"));
  EXPECT_TRUE(fs::exists(home_.path() / ".claude/projects/p"));
  EXPECT_TRUE(fs::exists(home_.path() / ".claude/projects/p/keep.json"));
  EXPECT_TRUE(fs::exists(home_.path() / ".claude/archive/x/a.jsonl"));
}

}  // namespace
}  // namespace rezaza::analytics
