/*
 * Checks the path helpers that rule matching rests on: trimming a folder glob, expanding "~",
 * testing containment and following links. Apart from the link cases the inputs are plain strings
 * that need nothing on disk, so they pin the lexical rules alone. The last test builds a real tree
 * of links, because there the result depends on what exists.
 */
#include "policy/rule_paths.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "policy_test_support.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::server::agents::internal {
namespace {

namespace fs = std::filesystem;
using agents::testing::Symlink;

TEST(RulePathsTest, TrimDirGlob) {
  struct Case {
    std::string_view in, want;
  };
  for (auto [in, want] : std::initializer_list<Case>{
           {"/a/b/**", "/a/b"}, {"/a/b/*", "/a/b"}, {"/a/b/", "/a/b"}, {" /a/b/** ", "/a/b"},
           {"~/**", "~"},       {"~/", "~"},        {"/", ""},          {"/**", ""},
           {"**", ""},          {"*", ""},          {"/a/**/**", "/a"}, {"/a/b**", "/a/b"},
       }) {
    EXPECT_EQ(trimDirGlob(in), want) << in;
  }
}

TEST(RulePathsTest, ExpandRulePath) {
  rezaza::testing::TempHome home;
  const std::string h = home.path().string();
  RZ_ASSERT_OK_AND_ASSIGN(auto a, expandRulePath("~"));
  EXPECT_EQ(a, h);
  // The doubled slash and "." vanish, "r/.." cancels out and the last slash goes, which leaves
  // "/p/q/s" under the home.
  RZ_ASSERT_OK_AND_ASSIGN(auto b, expandRulePath("~/p//q/./r/../s/"));
  EXPECT_EQ(b, h + "/p/q/s");
  // The first ".." removes "x"; the second is already at the root and is dropped.
  RZ_ASSERT_OK_AND_ASSIGN(auto c, expandRulePath("/x/../../y"));
  EXPECT_EQ(c, "/y");
  // Only "~" alone or followed by a slash means the home, so "~user/x" counts as relative.
  for (std::string_view relative : {"projects/x", "~user/x", "", "./x"}) {
    RZ_ASSERT_ERROR_AND_ASSIGN(auto err, expandRulePath(relative));
    EXPECT_EQ(err.message(), "directory must be an absolute path") << relative;
  }
  // This comes last because the "~" cases above need HOME to be set.
  rezaza::testing::ScopedEnv no_home("HOME", std::nullopt);
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, expandRulePath("~/x"));
  EXPECT_EQ(err.message(), "$HOME is not defined");
}

TEST(RulePathsTest, IsWithin) {
  struct Case {
    std::string_view child, parent;
    bool within;
  };
  // Whole elements are compared, so "/ab" is not within "/a". Both sides are cleaned first, which
  // turns "/a/../b" into "/b".
  for (auto [child, parent, within] : std::initializer_list<Case>{
           {"/a/b", "/a", true},     {"/a", "/a", true},        {"/a/", "/a", true},
           {"/anything", "/", true}, {"/ab", "/a", false},      {"/a", "/a/b", false},
           {"/a/../b", "/a", false}, {"a", "/a", false},        {"x/y", "x", true},
           {"../a", ".", false},     {"a", ".", true},
       }) {
    EXPECT_EQ(isWithin(child, parent), within) << child << " in " << parent;
  }
}

TEST(RulePathsTest, ResolvePathForMatch) {
  rezaza::testing::TempDir tmp;
  // The temporary folder may itself lie behind a link; without the canonical form the resolved
  // results would not start with this root.
  const fs::path root = fs::canonical(tmp.path());
  fs::create_directories(root / "real/sub");
  Symlink(root / "real", root / "abs-link");
  Symlink("real/sub", root / "rel-link");
  Symlink(root / "missing/target.txt", root / "dangling");
  Symlink("loop-b", root / "loop-a");
  Symlink("loop-a", root / "loop-b");

  struct Case {
    fs::path in, want;
  };
  // Cleaning before following matters for "rel-link/../sub": it gives "sub" under the root, while
  // following the link first would give "real/sub".
  for (const auto& [in, want] : std::initializer_list<Case>{
           {root / "real/sub", root / "real/sub"},
           {root / "abs-link/sub/x.txt", root / "real/sub/x.txt"},  // missing tail kept
           {root / "rel-link", root / "real/sub"},
           {root / "rel-link/../sub", root / "sub"},  // cleaned lexically first
           {root / "abs-link/new/deeper/f", root / "real/new/deeper/f"},
           {root / "dangling", root / "missing/target.txt"},  // followed although missing
           {root / "nowhere/../real", root / "real"},
       }) {
    EXPECT_EQ(resolvePathForMatch(in.string()), fs::path(want).lexically_normal().string()) << in;
  }
  // A link loop ends without hanging, at the nearest ancestor that resolves.
  EXPECT_EQ(resolvePathForMatch((root / "loop-a/x").string()), (root / "loop-a/x").string());
  // Only a whole ".." element counts; "..b" and "c.." merely contain the dots.
  EXPECT_TRUE(hasDotDotElement("/a/link/../b"));
  EXPECT_TRUE(hasDotDotElement(".."));
  EXPECT_FALSE(hasDotDotElement("/a/..b/c.."));
  // A relative path is cleaned but not joined to the working folder.
  EXPECT_EQ(resolvePathForMatch("relative//x/"), "relative/x");
}

}  // namespace
}  // namespace rezaza::server::agents::internal
