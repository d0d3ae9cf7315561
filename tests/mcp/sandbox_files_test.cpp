// Read, Write and Edit in a temporary working folder: line numbering and offsets, the paths
// that are refused (climbing out, links out, the program's secrets, special files) and what
// a sandboxed session may not write.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "mcp/sandbox_tools.h"
#include "testing/temp_dir.h"

namespace rezaza::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the file tools in-process through handleSandboxToolCall against real folders, and checks
// both the answer text and what is left on disk. The fixture turns a test's JSON arguments into
// the tool's own argument type, takes the first content block as the answer, and builds the
// expected error JSON. Refusal tests first plant a target that a wrongly followed path would
// reach, call the tools, then read the target back with slurpFile, since an error answer alone
// does not prove that nothing was touched.
std::string slurpFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Three separate folders stand for the working folder, the user's home and a place that no tool
// may reach. GoogleTest builds a new fixture for each test, so links and files planted by one test
// are not seen by the next.
class SandboxFilesTest : public ::testing::Test {
 protected:
  // The arguments are written out by nlohmann and parsed again by base::json, because Arguments is
  // built from the latter's value. dump() throws on invalid UTF-8, so strings in `args` must be
  // valid UTF-8; a NUL byte is fine and travels as an escape.
  CallToolResult Call(std::string_view tool, const json& args, bool sandboxed = false) {
    auto value = base::json::Parse(args.dump());
    EXPECT_TRUE(value.ok());
    SandboxContext context{base::Background(), home_.str(), sandboxed};
    return handleSandboxToolCall(work_.str(), tool, Arguments(*value), context);
  }
  std::string Text(const CallToolResult& r) { return r.Content.empty() ? "" : r.Content[0].Text; }
  // Dumping through base::json escapes the quotes in a message: path "../x" is compared as path
  // \"../x\" inside the JSON text.
  std::string Err(std::string_view message) {
    base::json::Value j = base::json::Value::object();
    j["error"] = std::string(message);
    return base::json::Dump(j);
  }

  rezaza::testing::TempDir work_;
  rezaza::testing::TempDir home_;
  rezaza::testing::TempDir elsewhere_;
};

TEST_F(SandboxFilesTest, ReadNumbersTheLinesFromTheOffset) {
  work_.Write("f.txt", "a\nb\n");
  struct Case {
    json args;
    std::string want;
  };
  // The offset is the number of lines to skip, while the printed numbers start at 1, so offset 2
  // begins with the line numbered 3. A fraction is cut (1.9 skips one line), a negative offset
  // counts as 0, a string is ignored, and limit 0 means no limit. Offset 3 skips all three lines
  // and gives a note, not an error.
  for (const Case& c : {
           Case{json::object(), "     1\ta\n     2\tb\n     3\t\n"},
           Case{{{"offset", 2}}, "     3\t\n"},
           Case{{{"offset", 1}, {"limit", 1}}, "     2\tb\n"},
           Case{{{"offset", 1.9}, {"limit", 0}}, "     2\tb\n     3\t\n"},
           Case{{{"offset", 3}}, "(offset beyond end of file)"},
           Case{{{"offset", -5}, {"limit", 1}}, "     1\ta\n"},
           Case{{{"offset", "2"}}, "     1\ta\n     2\tb\n     3\t\n"},
       }) {
    json args = c.args;
    args["file_path"] = "f.txt";
    CallToolResult r = Call("Read", args);
    EXPECT_FALSE(r.IsError) << args.dump();
    EXPECT_EQ(Text(r), c.want) << args.dump();
  }
}

TEST_F(SandboxFilesTest, ReadKeepsTheAnswerWithinTheCap) {
  // One line far longer than the cap, then more lines: only the first 100,000 bytes come back.
  const fs::path big = work_.Write("big.txt", std::string(300000, 'x') + "\nlast\n");
  CallToolResult r = Call("Read", {{"file_path", big.string()}});
  ASSERT_FALSE(r.IsError);
  // The cap covers the numbering as well: the 7 bytes of "     1\t" are part of it, and only the
  // note comes on top.
  EXPECT_EQ(Text(r).size(), kSandboxOutputCap + kBashTruncatedNote.size());
  EXPECT_TRUE(Text(r).ends_with(kBashTruncatedNote));
}

TEST_F(SandboxFilesTest, PathsOutsideOrProtectedAreRefusedByEveryFileTool) {
  elsewhere_.Write("secret.txt", "outside\n");
  const fs::path secret = home_.Write(".claude/rezaza/.secret", "key\n");
  // One link is the last part of a path and the other a folder in the middle of one; both have to
  // be resolved before the check.
  fs::create_symlink(elsewhere_.path() / "secret.txt", work_.path() / "link.txt");
  fs::create_symlink(elsewhere_.path(), work_.path() / "linkdir");
  // The target is read from the folder that holds the link. For a working folder /tmp/w it is
  // "../w/../", which is /tmp, so climb/x means /tmp/x although the path given to the tool has no
  // ".." in it.
  fs::create_symlink("../" + work_.path().filename().string() + "/../", work_.path() / "climb");

  struct Case {
    std::string path;
    std::string want;
  };
  const std::string secret_text =
      "path " + json(secret.string()).dump() + " is protected: it holds Rezaza's own configuration or secrets";
  for (const Case& c : {
           Case{"../x", "path \"../x\" is outside the working directory"},
           Case{"/etc/passwd", "path \"/etc/passwd\" is outside the working directory"},
           Case{"link.txt", "path \"link.txt\" is outside the working directory"},
           Case{"linkdir/secret.txt", "path \"linkdir/secret.txt\" is outside the working directory"},
           Case{"climb/x", "path \"climb/x\" is outside the working directory"},
       }) {
    // One argument set serves the three tools. The old_string really occurs in secret.txt, so an
    // Edit that followed a link would find its match and change the file, which the check at the
    // end would show.
    for (const char* tool : {"Read", "Write", "Edit"}) {
      CallToolResult r = Call(tool, {{"file_path", c.path}, {"content", "owned"}, {"old_string", "outside"},
                                     {"new_string", "owned"}});
      EXPECT_TRUE(r.IsError) << tool << " " << c.path;
      EXPECT_EQ(Text(r), Err(c.want)) << tool << " " << c.path;
    }
  }
  // The configuration folder's secret, with the home folder as working folder too.
  for (const std::string& work : {work_.str(), home_.str()}) {
    for (const char* tool : {"Read", "Write", "Edit"}) {
      // Call fixes the working folder to work_, so the request is built by hand here.
      auto value = base::json::Parse(
          json({{"file_path", secret.string()}, {"content", "x"}, {"old_string", "key"}, {"new_string", "x"}}).dump());
      SandboxContext context{base::Background(), home_.str(), false};
      CallToolResult r = handleSandboxToolCall(work, tool, Arguments(*value), context);
      EXPECT_TRUE(r.IsError) << tool;
      // The secret lies inside the working folder only when that is the home folder, and only
      // there is the protection text expected. For work_ the refusal alone is checked.
      if (work == home_.str()) {
        EXPECT_EQ(Text(r), Err(secret_text)) << tool;
      }
    }
  }
  // The contents are compared after all the calls, so a tool that wrote first and reported an
  // error afterwards would fail here.
  EXPECT_EQ(slurpFile(elsewhere_.path() / "secret.txt"), "outside\n");
  EXPECT_EQ(slurpFile(secret), "key\n");
  EXPECT_FALSE(fs::exists(elsewhere_.path() / "x"));
}

TEST_F(SandboxFilesTest, HostilePathsAreClearErrors) {
  // This is the file that a path cut at the NUL would reach; its content matches the old_string
  // below, so an Edit would succeed on it.
  work_.Write("a", "x");
  std::string deep;
  // This makes 20,000 bytes of nested folders, over Linux's path limit of 4096. The path of 'p's
  // is instead a single name of 1,048,576 bytes, far over the usual 255.
  for (int i = 0; i < 10000; ++i) deep += "d/";
  // A NUL would end the path the system sees at "a".
  for (const std::string& path : {std::string("a\0.txt", 6), std::string(1 << 20, 'p'), deep + "f"}) {
    // The file tools take file_path and the search tools take path, so both keys carry the hostile
    // value.
    for (const char* tool : {"Read", "Write", "Edit", "Glob", "Grep"}) {
      CallToolResult r = Call(tool, {{"file_path", path}, {"path", path}, {"pattern", "x"}, {"content", "owned"},
                                     {"old_string", "x"}, {"new_string", "y"}});
      EXPECT_TRUE(r.IsError) << tool << " " << path.size();
    }
  }
  EXPECT_EQ(slurpFile(work_.path() / "a"), "x");
}

TEST_F(SandboxFilesTest, AClimbThatStaysInsideIsAccepted) {
  work_.Write("sub/keep", "");
  work_.Write("f", "hello\n");
  fs::create_symlink("sub", work_.path() / "inner");
  // The path contains ".." but resolves to f in the working folder: what counts is where a path
  // ends up, not how it is spelled.
  CallToolResult r = Call("Read", {{"file_path", "sub/../f"}});
  EXPECT_EQ(Text(r), "     1\thello\n     2\t\n");
  // A link that stays inside the folder is followed.
  r = Call("Write", {{"file_path", "inner/new.txt"}, {"content", "n"}});
  EXPECT_FALSE(r.IsError) << Text(r);
  EXPECT_EQ(slurpFile(work_.path() / "sub" / "new.txt"), "n");
}

TEST_F(SandboxFilesTest, WriteMakesTheMissingFoldersAndKeepsAMode) {
  CallToolResult r = Call("Write", {{"file_path", "a/b/c.txt"}, {"content", "héllo"}});
  ASSERT_FALSE(r.IsError) << Text(r);
  // The count is in bytes, not characters: the é takes two in UTF-8, so five letters make 6.
  EXPECT_EQ(Text(r), "Successfully wrote 6 bytes to " + (work_.path() / "a/b/c.txt").string());
  EXPECT_TRUE(fs::is_directory(work_.path() / "a" / "b"));
  EXPECT_EQ(slurpFile(work_.path() / "a/b/c.txt"), "héllo");

  const fs::path script = work_.Write("run.sh", "old");
  fs::permissions(script, fs::perms(0755));
  // Empty content is a valid request that empties the file, unlike the absent content further
  // down, which is an error. An empty file_path, however, is reported as missing.
  r = Call("Write", {{"file_path", "run.sh"}, {"content", ""}});
  ASSERT_FALSE(r.IsError) << Text(r);
  EXPECT_EQ(slurpFile(script), "");
  // Overwriting must leave the permission bits alone, or an edited script would no longer be
  // executable.
  EXPECT_EQ(fs::status(script).permissions() & fs::perms::all, fs::perms(0755));

  EXPECT_EQ(Text(Call("Write", {{"file_path", "x"}})), Err("Missing required parameter: content"));
  EXPECT_EQ(Text(Call("Write", {{"file_path", ""}, {"content", "x"}})), Err("Missing required parameter: file_path"));
  // A folder made through a link out is never made.
  fs::create_symlink(elsewhere_.path(), work_.path() / "out");
  // The folder `new` does not exist yet, so the link has to be noticed before any missing folder
  // is created.
  r = Call("Write", {{"file_path", "out/new/f.txt"}, {"content", "x"}});
  EXPECT_TRUE(r.IsError);
  EXPECT_FALSE(fs::exists(elsewhere_.path() / "new"));
}

TEST_F(SandboxFilesTest, EditReplacesOnlyAUniqueString) {
  const fs::path f = work_.Write("f.txt", "one two two");
  struct Case {
    std::string old_string, new_string, want_text, want_file;
    bool error;
  };
  // The cases share one file and their order matters. The two refusals leave "one two two" in
  // place for the third, and a case added after that would start from "1 two two".
  for (const Case& c : {
           Case{"two", "2", Err("old_string found 2 times \u2014 must be unique. Provide more context."),
                "one two two", true},
           Case{"three", "3", Err("old_string not found in file"), "one two two", true},
           Case{"one", "1", "Successfully edited " + f.string(), "1 two two", false},
       }) {
    CallToolResult r = Call("Edit", {{"file_path", "f.txt"}, {"old_string", c.old_string}, {"new_string", c.new_string}});
    EXPECT_EQ(r.IsError, c.error) << c.old_string;
    EXPECT_EQ(Text(r), c.want_text);
    EXPECT_EQ(slurpFile(f), c.want_file);
  }
  work_.Write("empty.txt", "");
  // An empty old_string is accepted on an empty file, and new_string becomes its whole content.
  EXPECT_FALSE(Call("Edit", {{"file_path", "empty.txt"}, {"old_string", ""}, {"new_string", "filled"}}).IsError);
  EXPECT_EQ(slurpFile(work_.path() / "empty.txt"), "filled");
}

TEST_F(SandboxFilesTest, SpecialAndHugeFilesAreRefusedNotRead) {
  // A plain open of a FIFO for reading blocks until a writer comes, so a tool that opened it that
  // way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((work_.path() / "fifo").c_str(), 0644), 0);
  for (const char* tool : {"Read", "Write", "Edit"}) {
    CallToolResult r = Call(tool, {{"file_path", "fifo"}, {"content", "x"}, {"old_string", "a"}, {"new_string", "b"}});
    EXPECT_TRUE(r.IsError) << tool;
    EXPECT_NE(Text(r).find("is not a regular file"), std::string::npos) << Text(r);
  }
  // A sparse file past the edit limit; Read still streams its first lines.
  const fs::path huge = work_.path() / "huge";
  { std::ofstream(huge) << "first\n"; }
  // Growing the file to 10 GiB adds a hole of zero bytes, which takes almost no disk space where
  // the file system supports sparse files.
  fs::resize_file(huge, 10ull << 30);
  CallToolResult r = Call("Edit", {{"file_path", "huge"}, {"old_string", "first"}, {"new_string", "x"}});
  EXPECT_TRUE(r.IsError);
  EXPECT_NE(Text(r).find("too large to edit"), std::string::npos) << Text(r);
  // After "first" comes one line of nearly 10 GiB, so Read has to stop at the limit and not look
  // for the end of the next line.
  r = Call("Read", {{"file_path", "huge"}, {"limit", 1}});
  EXPECT_EQ(Text(r), "     1\tfirst\n");
}

TEST_F(SandboxFilesTest, ASandboxedSessionMayNotWriteAgentConfiguration) {
  work_.Write(".mcp.json", "{}");
  for (const char* tool : {"Write", "Edit"}) {
    // The old_string matches the file's content, so Edit has no reason to fail other than the
    // write protection.
    CallToolResult r = Call(tool, {{"file_path", ".mcp.json"}, {"content", "{\"x\":1}"}, {"old_string", "{}"},
                                   {"new_string", "{\"x\":1}"}},
                            /*sandboxed=*/true);
    EXPECT_TRUE(r.IsError) << tool;
    EXPECT_EQ(Text(r), Err("path \".mcp.json\" is write-protected in a sandboxed session")) << tool;
  }
  EXPECT_EQ(Text(Call("Write", {{"file_path", ".git/hooks/pre-commit"}, {"content", "x"}}, true)),
            Err("path \".git/hooks/pre-commit\" is write-protected in a sandboxed session"));
  EXPECT_EQ(slurpFile(work_.path() / ".mcp.json"), "{}");
  // An ordinary path stays writable in a sandboxed session, so the refusals above come from the
  // path and not from the session alone.
  EXPECT_FALSE(Call("Write", {{"file_path", "src/x"}, {"content", "ok"}}, true).IsError);
  EXPECT_EQ(slurpFile(work_.path() / "src" / "x"), "ok");
  // Outside a sandboxed session the same file may be written.
  EXPECT_FALSE(Call("Write", {{"file_path", ".mcp.json"}, {"content", "{}"}}).IsError);
}

}  // namespace
}  // namespace rezaza::mcp
