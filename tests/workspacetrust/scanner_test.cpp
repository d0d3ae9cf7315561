// Scanning folders for agent configuration: what the inventory lists, which scripts are
// hashed, the fingerprint and its limits, and the program's own executable paths.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/crypto.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"
#include "workspacetrust/scanner.h"

namespace rezaza::workspacetrust {

// Readable failures for the row types.
void PrintTo(const ScriptFile& s, std::ostream* os) { *os << s.Path << "=" << s.SHA256; }
// The Contains matcher needs equality for ScriptFile. Both functions stand in the type's own
// namespace, outside the unnamed one, because gtest finds them by argument-dependent lookup.
bool operator==(const ScriptFile& a, const ScriptFile& b) { return a.Path == b.Path && a.SHA256 == b.SHA256; }

namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// Holds the full path and the bare name, since a server entry may use either as its command.
const std::vector<std::string> kScanOwn = {"/opt/rezaza/bin/rezaza", "rezaza"};

// Scans a fresh temporary folder per test. No checker, cache or database is involved, so each call
// reads the files as they are.
class ScanTest : public ::testing::Test {
 protected:
  std::string Root() const { return fs::canonical(dir_.path()).string(); }
  // The error text is evaluated only when the check fails, so a good result is not asked for its
  // error. After a failure the test goes on with an empty inventory instead of reading a missing
  // one.
  Inventory ScanOk(const std::string& folder) {
    auto inv = Scan(folder, kScanOwn);
    EXPECT_TRUE(inv.ok()) << inv.error().message();
    return inv.ok() ? std::move(*inv) : Inventory{};
  }
  Inventory ScanDir() { return ScanOk(dir_.str()); }
  // Shortens a 64-digit hash to "hash" and leaves other markers such as "missing" as they are, so
  // expectations can be written by hand.
  std::vector<std::string> ScriptPaths(const Inventory& inv) {
    std::vector<std::string> out;
    for (const ScriptFile& s : inv.Scripts) out.push_back(s.Path + "=" + (s.SHA256.size() == 64 ? "hash" : s.SHA256));
    return out;
  }

  rezaza::testing::TempHome home_;
  rezaza::testing::TempDir dir_;
};

TEST_F(ScanTest, FoldersWithoutTrackedConfigurationHaveNoFingerprint) {
  struct Case {
    std::string file, content;
  };
  // Blank files, null, empty lists and objects, empty strings, false and the default mode all
  // count as unset. Deny and ask rules and the model are not tracked either, so a folder that has
  // only these needs no approval.
  const Case cases[] = {
      {".claude/settings.json", "  {}\n"},
      {".claude/settings.json", "   \n\t"},
      {".claude/settings.json", "null"},
      {".claude/settings.json", R"J({"model": "opus", "permissions": {"deny": ["Read(.env)"], "ask": ["Bash"]}})J"},
      {".claude/settings.json", R"({"permissions": {"defaultMode": "default", "allow": []}})"},
      {".claude/settings.local.json", R"({"hooks": {}, "env": null, "apiKeyHelper": "", "enableAllProjectMcpServers": false})"},
      {".mcp.json", R"({"mcpServers": {}, "hooks": {"PreToolUse": []}})"},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so that no file of an earlier one is scanned with it.
    rezaza::testing::TempDir dir;
    dir.Write(c.file, c.content);
    Inventory inv = ScanOk(dir.str());
    EXPECT_EQ(inv.Fingerprint, "") << c.content;
    EXPECT_EQ(inv.LegacyFingerprint, "") << c.content;
    EXPECT_FALSE(HasConfig(&inv)) << c.content;
    EXPECT_THAT(inv.Files, IsEmpty()) << c.content;
    EXPECT_THAT(inv.Other, IsEmpty()) << c.content;
  }
  EXPECT_FALSE(HasConfig(nullptr));
}

TEST_F(ScanTest, PathIsCanonicalAndAMissingFolderIsCleaned) {
  dir_.Write(".claude/settings.json", R"({"env": {"A": "1"}})");
  fs::create_directory_symlink(dir_.path(), home_.path() / "alias");
  // The path runs through the link and then steps into src and back. The link resolves to the real
  // folder, and src need not exist.
  Inventory inv = ScanOk((home_.path() / "alias" / "src" / "..").string());
  EXPECT_EQ(inv.Path, Root());
  EXPECT_TRUE(HasConfig(&inv));

  // The existing part is resolved and the rest is tidied as text: nothing/here/../there becomes
  // nothing/there. A missing folder is not an error; it just has no configuration.
  Inventory gone = ScanOk(dir_.str() + "/nothing/here/../there");
  EXPECT_EQ(gone.Path, Root() + "/nothing/there");
  EXPECT_EQ(gone.Fingerprint, "");

  auto empty = Scan("", kScanOwn);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "empty path");
}

// The known answer pins the encoding: keys sorted at every level, HTML-safe escapes, the
// number literal as written, the allow list sorted without repeats. Stored approvals
// depend on it staying exactly so.
TEST_F(ScanTest, FingerprintIsSha256OfTheSortedCompactInput) {
  dir_.Write(".claude/settings.json",
             R"({"permissions": {"allow": ["b", "a", "b"]}, "env": {"B": "x<y&z", "A": 1.50}})");
  Inventory inv = ScanDir();
  const std::string config = R"({".claude/settings.json":{"env":{"A":1.50,"B":"x\u003cy\u0026z"},"permissions":{"allow":["a","b"]}}})";
  // The earlier scheme hashed the configuration alone, which is why it could not notice an edited
  // script.
  EXPECT_EQ(inv.LegacyFingerprint, base::Sha256Hex(config));
  // The present scheme wraps the same text together with the scripts. The scripts key is there
  // even when it is empty, so leaving it out would change each stored fingerprint.
  EXPECT_EQ(inv.Fingerprint, "v2:" + base::Sha256Hex(R"({"config":)" + config + R"(,"scripts":{}})"));
  EXPECT_TRUE(RE2::FullMatch(inv.Fingerprint, "v2:[0-9a-f]{64}"));
  ASSERT_EQ(inv.Env.size(), 2u);
  EXPECT_EQ(inv.Env[0].Name, "A");
  EXPECT_EQ(inv.Env[0].Value, "1.50");
  // The escapes belong to the hashed text only; the inventory shows the value as it was written.
  EXPECT_EQ(inv.Env[1].Value, "x<y&z");
}

TEST_F(ScanTest, InventoryListsWhatEachFileConfigures) {
  // Mixes well-formed entries with wrong shapes, such as a string where a list belongs, a bare
  // number and an event that holds an object. None of them may vanish from what the user reviews.
  dir_.Write(".claude/settings.json", R"J({
    "hooks": {
      "Stop": [{"hooks": [{"type": "command", "command": "notify-send done"}]}],
      "PreToolUse": [
        {"matcher": "Bash", "hooks": [{"type": "command", "command": "lint"}, {"type": "prompt", "prompt": "be careful"}, "raw"]},
        {"matcher": "Edit", "hooks": "not a list"},
        7],
      "Odd": {"x": 1}},
    "permissions": {"allow": ["Bash(npm test)", "Read(/src/**)", "Bash(npm test)"], "defaultMode": "acceptEdits",
                    "additionalDirectories": ["../shared"], "deny": ["Read(.env)"]},
    "statusLine": {"type": "command", "command": "status.sh", "padding": 0},
    "apiKeyHelper": "print-key <x>",
    "mcpServers": {"web": {"type": "http", "url": "https://mcp.example/x"}},
    "model": "opus"})J");
  dir_.Write(".claude/settings.local.json", R"({"env": "not an object"})");
  dir_.Write(".mcp.json", R"({"mcpServers": {"db": {"command": "npx", "args": ["db-mcp", 3]}}, "other": 1})");
  Inventory inv = ScanDir();

  EXPECT_THAT(inv.Files, ElementsAre(".claude/settings.json", ".claude/settings.local.json", ".mcp.json"));
  std::vector<std::string> hooks;
  for (const Hook& h : inv.Hooks) hooks.push_back(h.Event + "|" + h.Matcher + "|" + h.Type + "|" + h.Command);
  // Events come out sorted, but the entries within one keep their order. An entry that is no plain
  // command is shown as its JSON text, and the matcher is kept where one could be read.
  EXPECT_THAT(hooks, ElementsAre("Odd|||{\"x\":1}",
                                 "PreToolUse|Bash|command|lint",
                                 "PreToolUse|Bash|prompt|{\"prompt\":\"be careful\",\"type\":\"prompt\"}",
                                 "PreToolUse|Bash||\"raw\"",
                                 "PreToolUse|Edit||{\"hooks\":\"not a list\",\"matcher\":\"Edit\"}",
                                 "PreToolUse|||7",
                                 "Stop||command|notify-send done"));
  std::vector<std::string> allow;
  for (const Rule& r : inv.Allow) allow.push_back(r.Rule);
  // The repeated rule is listed once, and the deny rule is not listed because it grants nothing.
  EXPECT_THAT(allow, ElementsAre("Bash(npm test)", "Read(/src/**)"));
  std::vector<std::string> other;
  for (const Setting& s : inv.Other) other.push_back(s.File + " " + s.Key + "=" + s.Value);
  // Within a file the top-level settings come first and those under permissions follow. An env
  // that is not an object cannot be split into names and values, so it is shown whole here.
  EXPECT_THAT(other, ElementsAre(
                         ".claude/settings.json apiKeyHelper=\"print-key \\u003cx\\u003e\"",
                         ".claude/settings.json statusLine={\"command\":\"status.sh\",\"padding\":0,\"type\":\"command\"}",
                         ".claude/settings.json permissions.defaultMode=\"acceptEdits\"",
                         ".claude/settings.json permissions.additionalDirectories=[\"../shared\"]",
                         ".claude/settings.local.json env=\"not an object\""));
  ASSERT_EQ(inv.MCPServers.size(), 2u);
  EXPECT_EQ(inv.MCPServers[0].File, ".claude/settings.json");
  EXPECT_EQ(inv.MCPServers[0].URL, "https://mcp.example/x");
  EXPECT_EQ(inv.MCPServers[1].File, ".mcp.json");
  // The number 3 in the arguments is listed as text.
  EXPECT_THAT(inv.MCPServers[1].Args, ElementsAre("db-mcp", "3"));
  // Each hook row counts, the odd shapes included: one for Odd, five for PreToolUse and one for
  // Stop make 7. The 5 other settings are four from the first file and one from the local file.
  EXPECT_EQ(Summary(&inv), "7 hooks, 2 allowed tools, 2 MCP servers, 5 other settings");
  EXPECT_EQ(Summary(nullptr), "");

  RZ_ASSERT_OK_AND_ASSIGN(std::string json, MarshalInventory(inv));
  EXPECT_THAT(json, ::testing::StartsWith(R"({"path":")" + Root() + R"(","files":[".claude/settings.json",)"));
  // The bare status.sh is not listed because no such file exists in the folder.
  EXPECT_THAT(json, ::testing::HasSubstr(R"("scripts":[],"fingerprint":"v2:)"));
}

TEST_F(ScanTest, OwnToolServerAloneIsNoConfiguration) {
  struct Case {
    std::string entry;
    bool counts;
  };
  // Only the exact entry is left out: an own command, the single argument mcp-server, and the type
  // stdio or none. A description does not matter. An environment, another argument, a missing
  // argument or another type could change what runs, so each makes the entry count.
  const Case cases[] = {
      {R"({"command": "/opt/rezaza/bin/rezaza", "args": ["mcp-server"]})", false},
      {R"({"type": "stdio", "command": "rezaza", "args": ["mcp-server"], "description": "own tools"})", false},
      {R"({"command": "/opt/rezaza/bin/rezaza", "args": ["mcp-server"], "env": {"X": "1"}})", true},
      {R"({"command": "/opt/rezaza/bin/rezaza", "args": ["mcp-server", "--debug"]})", true},
      {R"({"command": "/opt/rezaza/bin/rezaza"})", true},
      {R"({"type": "sse", "command": "/opt/rezaza/bin/rezaza", "args": ["mcp-server"]})", true},
      {R"({"command": "/tmp/impostor", "args": ["mcp-server"]})", true},
  };
  for (const Case& c : cases) {
    // Overwrites the same file, so each case stands alone in the folder.
    dir_.Write(".mcp.json", R"({"mcpServers": {"rezaza-tools": )" + c.entry + "}}");
    Inventory inv = ScanDir();
    EXPECT_EQ(HasConfig(&inv), c.counts) << c.entry;
    EXPECT_EQ(inv.MCPServers.size(), c.counts ? 1u : 0u) << c.entry;
  }
  // Beside another server the own one is still left out.
  dir_.Write(".mcp.json", R"({"mcpServers": {"rezaza-tools": {"command": "rezaza", "args": ["mcp-server"]},
                               "db": {"type": "stdio", "command": "npx"}}})");
  Inventory inv = ScanDir();
  ASSERT_EQ(inv.MCPServers.size(), 1u);
  EXPECT_EQ(inv.MCPServers[0].Name, "db");
  // In a settings file the same entry is configuration.
  fs::remove(dir_.path() / ".mcp.json");
  dir_.Write(".claude/settings.json", R"({"mcpServers": {"rezaza-tools": {"command": "rezaza", "args": ["mcp-server"]}}})");
  EXPECT_TRUE(HasConfig(&(inv = ScanDir())));
}

TEST_F(ScanTest, ReorderingAndRepeatsOfAllowKeepTheFingerprintButHookOrderDoesNot) {
  dir_.Write(".claude/settings.json", R"J({"permissions": {"allow": ["Bash(git:*)", "Glob"]}, "env": {"A": "1", "B": "2"},
    "hooks": {"Stop": [{"hooks": [{"type": "command", "command": "a"}, {"type": "command", "command": "b"}]}]}})J");
  const std::string first = ScanDir().Fingerprint;
  EXPECT_EQ(ScanDir().Fingerprint, first);
  // The same configuration with its keys, rules and one hook's fields in another order, and with
  // "Glob" repeated.
  dir_.Write(".claude/settings.json", R"J({"env": {"B": "2", "A": "1"},
    "hooks": {"Stop": [{"hooks": [{"command": "a", "type": "command"}, {"type": "command", "command": "b"}]}]},
    "permissions": {"allow": ["Glob", "Bash(git:*)", "Glob"]}})J");
  EXPECT_EQ(ScanDir().Fingerprint, first);
  // Only the two hook commands have changed places. Lists other than the allow list are hashed in
  // their written order.
  dir_.Write(".claude/settings.json", R"J({"permissions": {"allow": ["Bash(git:*)", "Glob"]}, "env": {"A": "1", "B": "2"},
    "hooks": {"Stop": [{"hooks": [{"type": "command", "command": "b"}, {"type": "command", "command": "a"}]}]}})J");
  EXPECT_NE(ScanDir().Fingerprint, first);
  // A number written differently is a different configuration.
  dir_.Write(".claude/settings.json", R"({"env": {"A": 1.0}})");
  // 1.0 and 1 are equal as numbers, but the literal text is what gets hashed.
  const std::string one_point_oh = ScanDir().Fingerprint;
  dir_.Write(".claude/settings.json", R"({"env": {"A": 1}})");
  EXPECT_NE(ScanDir().Fingerprint, one_point_oh);
}

TEST_F(ScanTest, ReferencedScriptsAreHashedInsideTheFolderOnly) {
  rezaza::testing::TempDir outside;
  outside.Write("evil.sh", "x");
  // Used below to reach the outside script through the parent folder; its absolute path is tried
  // as well.
  const std::string outside_name = fs::path(outside.str()).filename().string();
  dir_.Write("scripts/x.sh", "#!/bin/sh\nexit 0\n");
  dir_.Write("scripts/run.sh", "run");
  dir_.Write("scripts/env.sh", "env");
  dir_.Write("tools/helper", "helper");
  dir_.Write("make", "a file named like a command");
  // This file exists on purpose: a word that starts with a tilde must not be taken for a file in
  // the folder.
  dir_.Write("~home.sh", "tilde");
  dir_.Write(".claude/hooks/pre.sh", "pre");
  dir_.Write(".claude/hooks/sub/deep.sh", "deep");
  // A link with no target is not skipped. It is listed as missing, so the fingerprint changes once
  // the target appears.
  fs::create_symlink("/nonexistent/target", dir_.path() / ".claude/hooks/broken");
  dir_.Write(".claude/settings.json", R"({
    "hooks": {"PreToolUse": [{"hooks": [
      {"type": "command", "command": "bash \"$CLAUDE_PROJECT_DIR\"/scripts/x.sh --strict"},
      {"type": "command", "command": "${CLAUDE_PROJECT_DIR}/scripts/x.sh; ./absent.sh | make"},
      {"type": "command", "command": "~/home.sh -f ~home.sh https://example.com/tools/helper ../)" + outside_name + R"(/evil.sh )" + outside.str() + R"J(/evil.sh"},
      {"type": "command", "command": "ghost.sh"}]}]},
    "env": {"HELPER": "PATH=tools/helper:/usr/bin"},
    "permissions": {"allow": ["Bash(./scripts/run.sh:*)"]},
    "apiKeyHelper": "scripts/env.sh*"})J");
  // References are found through quotes, both spellings of the project variable, the separators ;
  // and |, the = and : in PATH=tools/helper:/usr/bin, and the :* or * at the end of a rule or
  // value.
  Inventory inv = ScanDir();
  // Sorted by path and listed once each, although x.sh is named twice. A bare word counts only if
  // the file exists: make is hashed, ghost.sh is left out. A word with a slash counts even when it
  // is absent, as ./absent.sh does. Paths outside the folder, URLs and tilde words are left out.
  EXPECT_THAT(ScriptPaths(inv), ElementsAre(".claude/hooks/broken=missing", ".claude/hooks/pre.sh=hash",
                                            ".claude/hooks/sub/deep.sh=hash", "absent.sh=missing", "make=hash",
                                            "scripts/env.sh=hash", "scripts/run.sh=hash", "scripts/x.sh=hash",
                                            "tools/helper=hash"));
  EXPECT_THAT(inv.Scripts, Contains(ScriptFile{"scripts/x.sh", base::Sha256Hex("#!/bin/sh\nexit 0\n")}));
  EXPECT_THAT(inv.Watch, Contains(Root() + "/scripts/x.sh"));
  // A missing script is watched too, so that a cached scan ends when the file appears.
  EXPECT_THAT(inv.Watch, Contains(Root() + "/absent.sh"));
  // Watching the subfolder is what reveals a file added to it.
  EXPECT_THAT(inv.Watch, Contains(Root() + "/.claude/hooks/sub"));
  EXPECT_TRUE(std::is_sorted(inv.Watch.begin(), inv.Watch.end()));

  // One byte of a referenced script changes the fingerprint; a file no one refers to does not.
  const std::string before = inv.Fingerprint;
  dir_.Write("unrelated.sh", "x");
  EXPECT_EQ(ScanDir().Fingerprint, before);
  dir_.Write("scripts/x.sh", "#!/bin/sh\nexit 1\n");
  EXPECT_NE(ScanDir().Fingerprint, before);
  const std::string edited = ScanDir().Fingerprint;
  // The entry goes from "missing" to a hash, so creating a script that was already named alters
  // the fingerprint.
  dir_.Write("absent.sh", "now here");
  EXPECT_NE(ScanDir().Fingerprint, edited);
}

// Commands inside a setting whose value is an object, such as the status line's, run code
// too: a script they name is hashed like any other.
TEST_F(ScanTest, ScriptOfAnObjectValuedSettingIsHashed) {
  dir_.Write("status.sh", "echo one");
  dir_.Write(".claude/settings.json", R"({"statusLine": {"type": "command", "command": "./status.sh --short"}})");
  Inventory inv = ScanDir();
  EXPECT_THAT(ScriptPaths(inv), ElementsAre("status.sh=hash"));
  // Same length as before, so the new fingerprint comes from the bytes and not from the size.
  dir_.Write("status.sh", "echo two");
  EXPECT_NE(ScanDir().Fingerprint, inv.Fingerprint);
}

// A folder whose path holds blanks or quotes: the project-folder variable still names the
// scripts under it.
TEST_F(ScanTest, ProjectDirVariableWorksInFoldersWithBlanksInTheirPath) {
  // If the path were put into the command before it is split into words, it would break apart at
  // the blanks, the quote and the brackets.
  const fs::path folder = dir_.path() / "Bob's Project (copy)";
  fs::create_directories(folder / "scripts");
  dir_.Write("Bob's Project (copy)/scripts/x.sh", "one");
  dir_.Write("Bob's Project (copy)/.claude/settings.json",
             R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "\"$CLAUDE_PROJECT_DIR/scripts/x.sh\""}]}]}})");
  Inventory inv = ScanOk(folder.string());
  EXPECT_THAT(ScriptPaths(inv), ElementsAre("scripts/x.sh=hash"));
  const std::string before = inv.Fingerprint;
  dir_.Write("Bob's Project (copy)/scripts/x.sh", "two");
  EXPECT_NE(ScanOk(folder.string()).Fingerprint, before);
}

TEST_F(ScanTest, UnparsableFilesAreListedAndPinnedToTheirBytes) {
  fs::create_directories(dir_.path() / ".claude" / "settings.json");  // a folder: skipped
  dir_.Write(".claude/settings.local.json", "{");
  Inventory inv = ScanDir();
  EXPECT_THAT(inv.Files, ElementsAre(".claude/settings.local.json"));
  ASSERT_EQ(inv.Other.size(), 1u);
  EXPECT_EQ(inv.Other[0].Key, "(unparsable file)");
  EXPECT_EQ(inv.Other[0].Value, "the file is not valid JSON; Rezaza cannot show what it contains");
  // A file that cannot be parsed is represented by the hash of its bytes, so an approval still
  // covers exactly this content.
  const std::string config = R"({".claude/settings.local.json":{"_raw_sha256":")" + base::Sha256Hex("{") + R"("}})";
  EXPECT_EQ(inv.LegacyFingerprint, base::Sha256Hex(config));
  // One added blank is enough. In a file that parses, blanks between values would make no
  // difference.
  dir_.Write(".claude/settings.local.json", "{ ");
  EXPECT_NE(ScanDir().Fingerprint, inv.Fingerprint);

  // Only the first value is read: stray text after an object does not matter.
  dir_.Write(".claude/settings.local.json", R"({"env": {"A": "1"}} trailing {"env": {"B": "2"}})");
  Inventory first = ScanDir();
  ASSERT_EQ(first.Env.size(), 1u);
  EXPECT_EQ(first.Env[0].Name, "A");
  EXPECT_THAT(first.Other, IsEmpty());
  // The first two are valid JSON but not objects, and the others do not parse. A plain null
  // differs from nullx: it counts as an empty file.
  for (const char* text : {"[1]", "\"text\"", "nullx", "{\"a\": }"}) {
    dir_.Write(".claude/settings.local.json", text);
    Inventory bad = ScanDir();
    ASSERT_EQ(bad.Other.size(), 1u) << text;
    EXPECT_EQ(bad.Other[0].Key, "(unparsable file)") << text;
  }
}

// Files the scan must not read fail it (the folder is then never loaded): a link loop, and
// what would stall it or fill memory (a FIFO, a device, a file past the size bound).
TEST_F(ScanTest, AReadErrorOtherThanMissingFailsTheScan) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string want;
  };
  // Each case makes settings.json something that must not be read. A FIFO without a writer would
  // block on opening, and /dev/zero has no end; it is reached through a link, so the check must
  // look at the target.
  const Case cases[] = {
      {"link loop", [](const fs::path& p) { fs::create_symlink(p.filename(), p); }, "too many levels of symbolic links"},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "not a regular file"},
      {"device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file"},
      {"huge", [](const fs::path& p) {
         // The file starts as valid JSON, so only its size can be the reason for the error. The
         // temporary stream closes at the end of this statement, before the file is extended to
         // 4194305 bytes.
         std::ofstream(p) << "{}";
         fs::resize_file(p, kMaxConfigFileBytes + 1);
       }, "larger than 4194304 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rezaza::testing::TempDir dir;
    fs::create_directories(dir.path() / ".claude");
    c.make(dir.path() / ".claude" / "settings.json");
    auto inv = Scan(dir.str(), kScanOwn);
    ASSERT_FALSE(inv.ok());
    EXPECT_THAT(inv.error().message(), ::testing::HasSubstr(c.want));
  }
}

TEST_F(ScanTest, OverTheScriptLimitsTheFingerprintNeverRepeats) {
  dir_.Write(".claude/settings.json", R"({"env": {"A": "1"}})");
  // Writes h000 to h256, which is 257 files and one past the limit of 256.
  for (std::size_t i = 0; i <= kMaxScriptFiles; ++i) dir_.Write(fmt::format(".claude/hooks/h{:03}.sh", i), "x");
  Inventory a = ScanDir();
  Inventory b = ScanDir();
  // The list stops at the limit, so it does not tell that files were left out; ScriptsOverLimit
  // does.
  EXPECT_EQ(a.Scripts.size(), kMaxScriptFiles);
  EXPECT_TRUE(a.ScriptsOverLimit);
  // Nothing changed between the two scans. A fingerprint that differs each time can match no
  // stored approval, so files that were not hashed cannot slip in under one.
  EXPECT_NE(a.Fingerprint, b.Fingerprint);
  ASSERT_FALSE(a.Other.empty());
  EXPECT_EQ(a.Other.back().File, ".claude/hooks");
  EXPECT_EQ(a.Other.back().Key, "(too many script files)");
  EXPECT_EQ(a.Other.back().Value,
            "the config refers to more than 256 files or 16 MiB; Rezaza cannot fingerprint them, so the folder cannot "
            "stay trusted");

  // At the entry limit exactly, the fingerprint is stable.
  fs::remove(dir_.path() / ".claude/hooks/h256.sh");
  EXPECT_EQ(ScanDir().Fingerprint, ScanDir().Fingerprint);

  // Folders in .claude/hooks count too: each one is watched.
  fs::remove_all(dir_.path() / ".claude/hooks");
  // Makes 256 empty subfolders, d000 to d255. These pass the limit although 256 files did not, and
  // removing one brings the folder back within it.
  for (std::size_t i = 0; i < kMaxScriptFiles; ++i) fs::create_directories(dir_.path() / fmt::format(".claude/hooks/d{:03}", i));
  EXPECT_TRUE(ScanDir().ScriptsOverLimit);
  fs::remove(dir_.path() / ".claude/hooks/d000");
  EXPECT_FALSE(ScanDir().ScriptsOverLimit);

  // Bytes: one file of 16 MiB and one byte is past the budget.
  fs::remove_all(dir_.path() / ".claude/hooks");
  const fs::path big = dir_.Write(".claude/hooks/big.bin", "");
  // Extending the empty file gives it the size without writing 16 MiB of data.
  fs::resize_file(big, kMaxScriptBytes + 1);
  Inventory over_bytes = ScanDir();
  EXPECT_TRUE(over_bytes.ScriptsOverLimit);
  // A file that does not fit the budget is left out, not hashed in part.
  EXPECT_THAT(over_bytes.Scripts, IsEmpty());
  // The budget itself is still allowed; only the byte beyond it was too much.
  fs::resize_file(big, kMaxScriptBytes);
  Inventory at_budget = ScanDir();
  EXPECT_FALSE(at_budget.ScriptsOverLimit);
  EXPECT_THAT(ScriptPaths(at_budget), ElementsAre(".claude/hooks/big.bin=hash"));
}

TEST_F(ScanTest, OwnBinariesListTheKnownPlacesInOrder) {
  rezaza::testing::TempDir bin;
  const fs::path fake = bin.Write("rezaza", "#!/bin/sh\n");
  ::chmod(fake.c_str(), 0755);
  // PATH holds just this folder, so the search can find only the fake program, which was made
  // executable for it.
  rezaza::testing::ScopedEnv path("PATH", bin.str());
  std::vector<std::string> got = DefaultRezazaBinaries();
  // Six places are expected: the running program, the one found on PATH, /usr/local/bin, two under
  // the home folder, and the bare name.
  ASSERT_GE(got.size(), 6u);
  EXPECT_EQ(got.front(), fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(got.back(), "rezaza");
  const std::string found = fake.string();
  const std::string local = (home_.path() / ".local/bin/rezaza").string();
  const std::string user_bin = (home_.path() / "bin/rezaza").string();
  // An absent entry gets the position past the end. It would then fail either the next comparison
  // or the last one, which requires bin/rezaza to stand before the final entry, so the chain also
  // proves that each place is present.
  auto pos = [&](const std::string& s) { return std::find(got.begin(), got.end(), s) - got.begin(); };
  EXPECT_THAT(got, Contains(found));
  EXPECT_LT(pos(found), pos("/usr/local/bin/rezaza"));
  EXPECT_LT(pos("/usr/local/bin/rezaza"), pos(local));
  EXPECT_LT(pos(local), pos(user_bin));
  EXPECT_LT(pos(user_bin), static_cast<long>(got.size()) - 1);
}

}  // namespace
}  // namespace rezaza::workspacetrust
