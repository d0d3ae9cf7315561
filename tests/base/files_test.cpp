/*
 * Tests the file helpers against real temporary folders: whole-file reads, atomic replacement,
 * folder creation, path cleaning, tree walks, globbing, home expansion and executable lookup. Many
 * checks compare the full error text, because the wording and the path named in it are part of
 * what callers get. Some tests change process-wide state such as the umask, the current folder, a
 * resource limit or environment variables, so the order of changing, calling, restoring and
 * asserting matters.
 */
#include "base/files.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/glob.h"
#include "base/os_error.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::base {
namespace {

namespace fs = std::filesystem;
using ::rezaza::testing::ScopedEnv;
using ::rezaza::testing::TempDir;

// lstat reports on a link itself instead of its target. The mask drops the file type and keeps the
// permission bits along with setuid, setgid and sticky.
mode_t ModeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Directory iteration has no fixed order, hence the sort. Names starting with a dot are included,
// so a leftover temp file would show up in the comparisons.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FilesTest, ReadFileAndItsErrors) {
  TempDir tmp;
  // The explicit length keeps the zero byte and the b after it; built from the bare literal, the
  // string would end after the a.
  auto path = tmp.Write("data.bin", std::string("a\0b", 3));
  RZ_ASSERT_OK_AND_ASSIGN(std::string got, ReadFile(path.string()));
  EXPECT_EQ(got, std::string("a\0b", 3));

  std::string missing = tmp.str() + "/missing";
  RZ_ASSERT_ERROR_AND_ASSIGN(Error err, ReadFile(missing));
  EXPECT_EQ(err.message(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(err));
  // A folder can be opened for reading and fails only at the read, so the message starts with
  // "read" where the missing file gave "open".
  RZ_ASSERT_ERROR_AND_ASSIGN(Error dir_err, ReadFile(tmp.str()));
  EXPECT_EQ(dir_err.message(), "read " + tmp.str() + ": is a directory");
  EXPECT_FALSE(IsNotExist(dir_err));
}

TEST(FilesTest, WriteFileAtomicReplacesWithExactModeAndLeavesNoTemp) {
  TempDir tmp;
  ::mode_t old_umask = ::umask(077);  // the mode must not depend on the umask
  std::string path = tmp.str() + "/settings.json";
  // Under umask 077 a file merely created with 0644 would end up as 0600, so this passes only if
  // the mode is set explicitly.
  RZ_EXPECT_OK(WriteFileAtomic(path, "first", 0644));
  EXPECT_EQ(ModeOf(path), 0644u);
  RZ_EXPECT_OK(WriteFileAtomic(path, "second", 0600));
  ::umask(old_umask);
  RZ_ASSERT_OK_AND_ASSIGN(std::string got, ReadFile(path));
  EXPECT_EQ(got, "second");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{"settings.json"});

  // Relative path: the temp file goes in the current folder.
  fs::path cwd = fs::current_path();
  // The current folder belongs to the whole process, so it is put back straight after the call and
  // before the check.
  fs::current_path(tmp.path());
  RZ_EXPECT_OK(WriteFileAtomic("rel.txt", "r", 0640));
  fs::current_path(cwd);
  EXPECT_EQ(ModeOf(tmp.path() / "rel.txt"), 0640u);
}

TEST(FilesTest, WriteFileAtomicFailureKeepsOldContentAndRemovesTemp) {
  TempDir tmp;
  std::string path = tmp.str() + "/f";
  RZ_ASSERT_OK(WriteFileAtomic(path, "old", 0600));
  // A file-size limit makes the write fail half way, even for root.
  struct sigaction ignore {};
  // Writing past the limit raises SIGXFSZ, which ends the process by default. Once it is ignored,
  // write returns an error that the code under test can report.
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_xfsz {};
  sigaction(SIGXFSZ, &ignore, &old_xfsz);
  rlimit old_limit{};
  getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  // Only the soft limit goes down. The hard limit stays, so the old value can be restored without
  // privileges. The 1000 bytes written below cannot fit into 16.
  small.rlim_cur = 16;
  setrlimit(RLIMIT_FSIZE, &small);
  auto st = WriteFileAtomic(path, std::string(1000, 'n'), 0600);
  // The limit and the signal handler are restored before any assertion, because a failed ASSERT
  // returns from the test and would leave them in force for later ones.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  sigaction(SIGXFSZ, &old_xfsz, nullptr);
  ASSERT_FALSE(st.ok());
  // The temp file sits beside the target under a hidden name with a varying end, so only the start
  // and the end of the message are compared.
  EXPECT_TRUE(st.error().message().starts_with("write " + tmp.str() + "/.f.tmp-")) << st.error().message();
  EXPECT_TRUE(st.error().message().ends_with(": file too large")) << st.error().message();
  RZ_ASSERT_OK_AND_ASSIGN(std::string got, ReadFile(path));
  EXPECT_EQ(got, "old");
  EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{"f"});
}

TEST(FilesTest, WriteFileAtomicOverADirectoryFailsAndCleansUp) {
  TempDir tmp;
  // A file cannot be renamed over a folder, so the failure comes at the last step, when the temp
  // file is already written. That file still has to be removed.
  fs::create_directory(tmp.path() / "d");
  tmp.Write("d/inside", "x");
  auto st = WriteFileAtomic((tmp.path() / "d").string(), "data", 0644);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("rename"), std::string::npos) << st.error().message();
  EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{"d"});
}

TEST(FilesTest, MkdirAllCreatesParentsAndAcceptsExisting) {
  TempDir tmp;
  std::string deep = tmp.str() + "/a/b/c/";
  RZ_ASSERT_OK(MkdirAll(deep, 0700));
  EXPECT_TRUE(fs::is_directory(tmp.path() / "a/b/c"));
  // The mode applies to parents created on the way as well as to the last folder.
  EXPECT_EQ(ModeOf(tmp.path() / "a"), 0700u);
  EXPECT_EQ(ModeOf(tmp.path() / "a/b/c"), 0700u);
  RZ_EXPECT_OK(MkdirAll(deep, 0700));
  RZ_EXPECT_OK(MkdirAll(tmp.str() + "/a/b/.", 0700));

  std::string file = tmp.Write("plain", "x").string();
  RZ_ASSERT_ERROR_AND_ASSIGN(Error err, MkdirAll(file, 0700));
  EXPECT_EQ(err.message(), "mkdir " + file + ": not a directory");
  // The error names the plain file that blocks the path, not the folder that was asked for.
  RZ_ASSERT_ERROR_AND_ASSIGN(Error under, MkdirAll(file + "/sub", 0700));
  EXPECT_EQ(under.message(), "mkdir " + file + ": not a directory");
}

TEST(FilesTest, CleanAndJoinPathMatchGo) {
  struct Case {
    std::string_view in, want;
  };
  // A ".." removes the element before it, stays when a relative path has nothing left to remove,
  // and vanishes at the root: a/../.. gives .. while /../a gives /a. A path that cancels out
  // entirely becomes "." so the result is not empty.
  for (auto [in, want] : {Case{"", "."}, Case{"abc", "abc"}, Case{"abc/def/", "abc/def"},
                          Case{"a//b", "a/b"}, Case{"./a/./b/.", "a/b"}, Case{"a/b/../c", "a/c"},
                          Case{"a/../..", ".."}, Case{"../../a/..", "../.."}, Case{"/../a", "/a"},
                          Case{"/", "/"}, Case{"//", "/"}, Case{"/abc/..", "/"}, Case{"a/..", "."}}) {
    EXPECT_EQ(CleanPath(in), want) << in;
  }
  EXPECT_EQ(JoinPath("a", "b"), "a/b");
  // Slashes at the seam collapse and the trailing one goes, as in CleanPath. Two empty parts give
  // an empty string, though CleanPath turns an empty path into ".".
  EXPECT_EQ(JoinPath("a/", "/b/"), "a/b");
  EXPECT_EQ(JoinPath("", "b"), "b");
  EXPECT_EQ(JoinPath(".", "b"), "b");
  EXPECT_EQ(JoinPath("", ""), "");
}

// A small tree with a symbolic link to a folder that must not be followed.
class WalkTest : public ::testing::Test {
 protected:
  // y.txt is written before x.txt and b before a.txt, so a walk that follows creation order
  // instead of name order has a chance to show. The link's target lies outside root, so following
  // it would add a "secret" entry.
  void SetUp() override {
    tmp_.Write("root/b/y.txt", "y");
    tmp_.Write("root/b/x.txt", "x");
    tmp_.Write("root/a.txt", "a");
    tmp_.Write("root/c/deep/z", "z");
    tmp_.Write("outside/secret", "s");
    fs::create_directory_symlink(tmp_.path() / "outside", tmp_.path() / "root/link");
    root_ = (tmp_.path() / "root").string();
  }

  // "rel-path:type" for each entry, walking with `decide`.
  std::vector<std::string> Visit(std::function<WalkAction(const WalkEntry&)> decide = nullptr) {
    std::vector<std::string> seen;
    auto st = Walk(root_, [&](const WalkEntry& e, const Error* err) -> Result<WalkAction> {
      // Returning the reported error ends the walk and makes the status check below fail.
      if (err != nullptr) return *err;
      // The extra 1 skips the slash after the root, so root/b/x.txt becomes b/x.txt. The root
      // itself has no such remainder and is shown as a dot.
      std::string rel = e.path == root_ ? "." : e.path.substr(root_.size() + 1);
      char t = e.type == FileType::kDirectory ? 'd' : e.type == FileType::kSymlink ? 'l' : 'f';
      seen.push_back(rel + ":" + t);
      // An empty std::function tests false, so calling Visit without an argument walks the whole
      // tree.
      return decide ? decide(e) : WalkAction::kContinue;
    });
    EXPECT_TRUE(st.ok()) << st.error().message();
    return seen;
  }

  TempDir tmp_;
  // Visit reads this at call time, which lets a test point it at another start before walking.
  std::string root_;
};

TEST_F(WalkTest, DepthFirstInNameOrderWithoutFollowingLinks) {
  EXPECT_EQ(Visit(), (std::vector<std::string>{".:d", "a.txt:f", "b:d", "b/x.txt:f", "b/y.txt:f", "c:d",
                                               "c/deep:d", "c/deep/z:f", "link:l"}));
}

TEST_F(WalkTest, SkipDirAndStop) {
  // The skipped folder is still reported, because the decision is made during its own visit; only
  // its contents are left out.
  auto skip_b = Visit([](const WalkEntry& e) { return e.name == "b" ? WalkAction::kSkipDir : WalkAction::kContinue; });
  EXPECT_EQ(skip_b, (std::vector<std::string>{".:d", "a.txt:f", "b:d", "c:d", "c/deep:d", "c/deep/z:f", "link:l"}));
  // kSkipDir on a file skips the rest of its folder.
  auto skip_rest = Visit([](const WalkEntry& e) { return e.name == "x.txt" ? WalkAction::kSkipDir : WalkAction::kContinue; });
  EXPECT_EQ(skip_rest, (std::vector<std::string>{".:d", "a.txt:f", "b:d", "b/x.txt:f", "c:d", "c/deep:d",
                                                  "c/deep/z:f", "link:l"}));
  // kStop ends the whole walk, yet Walk still returns success, which Visit checks.
  auto stop = Visit([](const WalkEntry& e) { return e.name == "x.txt" ? WalkAction::kStop : WalkAction::kContinue; });
  EXPECT_EQ(stop, (std::vector<std::string>{".:d", "a.txt:f", "b:d", "b/x.txt:f"}));
}

TEST_F(WalkTest, CallbackErrorEndsWalkAndMissingRootIsReported) {
  int calls = 0;
  auto st = Walk(root_, [&](const WalkEntry& e, const Error*) -> Result<WalkAction> {
    ++calls;
    if (e.name == "b") return Error("stop here");
    return WalkAction::kContinue;
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "stop here");
  // The root, a.txt and b make three calls; nothing after the failing one is visited.
  EXPECT_EQ(calls, 3);

  std::string missing = root_ + "/nope";
  auto missing_st = Walk(missing, [&](const WalkEntry& e, const Error* err) -> Result<WalkAction> {
    // The callback is told about the root even though it cannot be read, with the path it was
    // given, and decides whether the error goes on.
    EXPECT_EQ(e.path, missing);
    if (err != nullptr) return *err;
    return WalkAction::kContinue;
  });
  ASSERT_FALSE(missing_st.ok());
  EXPECT_EQ(missing_st.error().message(), "lstat " + missing + ": no such file or directory");
}

TEST_F(WalkTest, RootSymlinkIsNotFollowed) {
  root_ = root_ + "/link";
  // The walk looks at the root without following it, so a link to a folder yields one link entry
  // and nothing beneath it.
  EXPECT_EQ(Visit(), std::vector<std::string>{".:l"});
}

TEST(GlobTest, MatchFollowsGoSyntax) {
  struct Case {
    std::string_view pattern, name;
    bool want;
  };
  // Neither * nor ? crosses a slash, but * does match a leading dot, unlike in a shell. In a*b?c*x
  // the first star must give up early matches of b and stretch over "bxbbxdbxe" before "bxc" fits.
  // The smiley is three bytes in UTF-8 but counts as one character for ? and for a class.
  for (auto [pattern, name, want] : {
           Case{"abc", "abc", true},       Case{"*", "abc", true},        Case{"*c", "abc", true},
           Case{"a*", "a", true},          Case{"a*/b", "abc/b", true},   Case{"a*", "ab/c", false},
           Case{"a*b*c*d*e*/f", "axbxcxdxe/f", true}, Case{"a*b?c*x", "abxbbxdbxebxczzx", true},
           Case{"a*b?c*x", "abxbbxdbxebxczzy", false}, Case{"ab[c]", "abc", true},
           Case{"ab[b-d]", "abc", true},   Case{"ab[e-g]", "abc", false}, Case{"ab[^c]", "abc", false},
           Case{"ab[^b-d]", "abe", true},  Case{"a\\*b", "a*b", true},    Case{"a\\*b", "ab", false},
           Case{"a?b", "a☺b", true},       Case{"a[^a]b", "a☺b", true},   Case{"a?b", "a/b", false},
           Case{"*", ".hidden", true},     Case{"*x", "xxx", true},       Case{"[\\-]", "-", true},
       }) {
    RZ_ASSERT_OK_AND_ASSIGN(bool got, GlobMatch(pattern, name));
    EXPECT_EQ(got, want) << pattern << " vs " << name;
  }
  // The name "x" already fails to match at the first character of "a[" or "a[b-", but the pattern
  // must still be reported as malformed rather than as a plain mismatch. An unescaped hyphen
  // cannot start a class, so "[-]" is an error while "[\-]" above is accepted.
  for (std::string_view bad : {"[", "[^", "a[", "[a-", "[]a]", "[-]", "a\\", "[x-]", "*x[", "a[b-"}) {
    RZ_ASSERT_ERROR_AND_ASSIGN(Error err, GlobMatch(bad, "x"));
    EXPECT_EQ(err.message(), "syntax error in pattern") << bad;
    EXPECT_TRUE(HasKind(err, kBadPatternKind));
  }
}

TEST(GlobTest, GlobListsFolderByFolderInNameOrder) {
  TempDir tmp;
  // "a" beside "a-b" tells the two orders apart: sorting whole paths would put a-b/x.md first,
  // since '-' comes before '/' in ASCII.
  for (auto rel : {"a/x.md", "a-b/x.md", "a/y.txt", "c/x.md", ".dot/x.md"}) tmp.Write(rel, "");
  std::string base = tmp.str();
  RZ_ASSERT_OK_AND_ASSIGN(auto md, Glob(base + "/*/x.md"));
  // Go's order: folder names sorted first ("." < "a" < "a-b" < "c"), then entries.
  EXPECT_EQ(md, (std::vector<std::string>{base + "/.dot/x.md", base + "/a/x.md", base + "/a-b/x.md",
                                          base + "/c/x.md"}));
  RZ_ASSERT_OK_AND_ASSIGN(auto literal, Glob(base + "/a/y.txt"));
  EXPECT_EQ(literal, std::vector<std::string>{base + "/a/y.txt"});
  RZ_ASSERT_OK_AND_ASSIGN(auto none, Glob(base + "/a/none*"));
  EXPECT_TRUE(none.empty());
  // A path that does not exist gives an empty list, with or without wildcards; only a malformed
  // pattern is an error.
  RZ_ASSERT_OK_AND_ASSIGN(auto missing, Glob(base + "/missing"));
  EXPECT_TRUE(missing.empty());
  RZ_ASSERT_ERROR_AND_ASSIGN(Error err, Glob(base + "/[/x"));
  EXPECT_EQ(err.message(), "syntax error in pattern");
}

TEST(FilesTest, ExpandHomeUsesHomeVariable) {
  ScopedEnv home("HOME", "/home/tester");
  EXPECT_EQ(ExpandHome("~"), "/home/tester");
  EXPECT_EQ(ExpandHome("~/.claude/settings.json"), "/home/tester/.claude/settings.json");
  EXPECT_EQ(ExpandHome("~/"), "/home/tester");
  // Only a bare ~ or one followed by a slash is expanded. A name after it, or a ~ further along
  // the path, leaves the text unchanged.
  EXPECT_EQ(ExpandHome("~other/x"), "~other/x");
  EXPECT_EQ(ExpandHome("/abs/~/x"), "/abs/~/x");
  EXPECT_EQ(ExpandHome("rel"), "rel");
  ScopedEnv no_home("HOME", std::nullopt);
  // Without HOME the text comes back as it was, since ExpandHome returns no error; HomeDir is the
  // call that reports the cause.
  EXPECT_EQ(ExpandHome("~/x"), "~/x");
  RZ_ASSERT_ERROR_AND_ASSIGN(Error err, HomeDir());
  EXPECT_EQ(err.message(), "$HOME is not defined");
}

TEST(FilesTest, LookPathSearchesPathForExecutableFiles) {
  TempDir tmp;
  // The mode is set after the file is written, so the umask has no say in it.
  auto write_exec = [&](const std::string& rel, mode_t mode) {
    auto p = tmp.Write(rel, "#!/bin/sh\n");
    ::chmod(p.c_str(), mode);
    return p.string();
  };
  write_exec("first/tool", 0644);  // not executable: skipped
  std::string second = write_exec("second/tool", 0755);
  fs::create_directories(tmp.path() / "third/folder");
  // The doubled colon makes an empty PATH entry, which by Unix custom stands for the current
  // folder. The search has to get past it and past the non-executable file in first to reach
  // second.
  ScopedEnv path("PATH", tmp.str() + "/first::" + tmp.str() + "/second:" + tmp.str() + "/third");
  RZ_ASSERT_OK_AND_ASSIGN(std::string found, LookPath("tool"));
  EXPECT_EQ(found, second);

  RZ_ASSERT_ERROR_AND_ASSIGN(Error missing, LookPath("no-such-tool"));
  EXPECT_EQ(missing.message(), "exec: \"no-such-tool\": executable file not found in $PATH");
  EXPECT_TRUE(HasKind(missing, kExecNotFoundKind));
  // A folder usually has execute bits too, so those alone are not enough: a match that is a folder
  // is passed over and the lookup ends as not found.
  RZ_ASSERT_ERROR_AND_ASSIGN(Error folder, LookPath("folder"));
  EXPECT_TRUE(HasKind(folder, kExecNotFoundKind));

  // Names with a slash are checked as they stand.
  RZ_ASSERT_OK_AND_ASSIGN(std::string direct, LookPath(second));
  EXPECT_EQ(direct, second);
  std::string absent = tmp.str() + "/absent";
  // With a slash in the name PATH plays no part, so the error gives the exact reason for this one
  // file instead of the general not-found text.
  RZ_ASSERT_ERROR_AND_ASSIGN(Error stat_err, LookPath(absent));
  EXPECT_EQ(stat_err.message(), "exec: \"" + absent + "\": stat " + absent + ": no such file or directory");
  RZ_ASSERT_ERROR_AND_ASSIGN(Error dir_err, LookPath(tmp.str() + "/third"));
  EXPECT_EQ(dir_err.message(), "exec: \"" + tmp.str() + "/third\": is a directory");
  // Permission checks treat root differently, so this case runs only for ordinary users.
  if (::geteuid() != 0) {
    RZ_ASSERT_ERROR_AND_ASSIGN(Error perm, LookPath(tmp.str() + "/first/tool"));
    EXPECT_EQ(perm.message(), "exec: \"" + tmp.str() + "/first/tool\": permission denied");
  }
}

TEST(FilesTest, LookPathRefusesMatchInRelativePathFolder) {
  TempDir tmp;
  auto p = tmp.Write("bin/tool", "#!/bin/sh\n");
  ::chmod(p.c_str(), 0755);
  fs::path cwd = fs::current_path();
  fs::current_path(tmp.path());
  // The tool exists and is executable, but it is reached through a relative PATH entry, so what
  // would run depends on the current folder. The lookup reports that as an error of its own rather
  // than as not found.
  ScopedEnv path("PATH", "bin");
  auto got = LookPath("tool");
  // The result is held in got so that the folder is restored before the first assertion can leave
  // the test.
  fs::current_path(cwd);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "exec: \"tool\": cannot run executable found relative to current directory");
}

}  // namespace
}  // namespace rezaza::base
