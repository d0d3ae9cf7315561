#include "fileops/expand_tilde.h"

#include <unistd.h>

#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::fileops {
namespace {

TEST(ExpandTildePathTest, Rules) {
  rezaza::testing::ScopedEnv home("HOME", "/home/me");
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  struct Case {
    std::string in, want;
  };
  for (const auto& c : {Case{"", ""}, Case{"~", "/home/me"}, Case{"~/", "/home/me"}, Case{"~/a/../b", "/home/me/b"},
                        Case{"rel/x", std::string(cwd) + "/rel/x"}, Case{"~bob/x", std::string(cwd) + "/~bob/x"},
                        Case{"/a/../b", "/a/../b"}}) {
    RZ_ASSERT_OK_AND_ASSIGN(auto got, ExpandTildePath(c.in));
    EXPECT_EQ(got, c.want) << c.in;
  }
  rezaza::testing::ScopedEnv no_home("HOME", std::nullopt);
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, ExpandTildePath("~/x"));
  EXPECT_EQ(err.message(), "failed to get home directory: $HOME is not defined");
}

}  // namespace
}  // namespace rezaza::fileops
