#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/os_error.h"
#include "fileops/open_below.h"
#include "testing/temp_dir.h"

namespace rezaza::fileops {
namespace {

namespace fs = std::filesystem;

enum class Resolver { kOpenat2, kWalk };

struct BeneathCase {
  std::string rel;
  // What each resolver gives: "" for the file's content, "outside", or "missing".
  std::string with_openat2, with_walk;
};

class OpenBeneathTest : public ::testing::TestWithParam<Resolver> {
 protected:
  void SetUp() override {
    UseWalkOnlyForTesting(GetParam() == Resolver::kWalk);
    root_.Write("sub/f", "inside");
    outside_.Write("secret", "secret");
    fs::create_symlink("sub", root_.path() / "in");
    fs::create_symlink(outside_.path(), root_.path() / "out");
    fs::create_symlink(outside_.path() / "secret", root_.path() / "leaf");
    fs::create_symlink("/proc/self/cwd", root_.path() / "magic");
    fs::create_symlink("loop", root_.path() / "loop");
    dir_ = base::UniqueFd(::open(root_.str().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  void TearDown() override { UseWalkOnlyForTesting(false); }

  std::string Outcome(const base::Result<base::UniqueFd>& fd) {
    if (fd.ok()) {
      auto text = base::ReadFd(fd->get(), "x");
      return text.ok() ? *text : text.error().message();
    }
    if (base::HasKind(fd.error(), kOutsideKind)) return "outside";
    if (base::HasKind(fd.error(), base::kNotExistKind)) return "missing";
    return fd.error().message();
  }

  rezaza::testing::TempDir root_, outside_;
  base::UniqueFd dir_;
};

TEST_P(OpenBeneathTest, StepsOutAreRefusedWhateverLeadsThem) {
  const bool walk = GetParam() == Resolver::kWalk;
  for (const BeneathCase& c : {
           BeneathCase{"sub/f", "inside", "inside"},
           BeneathCase{"in/f", "inside", "outside"},
           BeneathCase{"sub/../sub/f", "inside", "outside"},
           BeneathCase{"out/secret", "outside", "outside"},
           BeneathCase{"leaf", "outside", "outside"},
           BeneathCase{"../x", "outside", "outside"},
           BeneathCase{"magic/etc", "outside", "outside"},
           BeneathCase{"nothing", "missing", "missing"},
       }) {
    EXPECT_EQ(Outcome(OpenBeneath(dir_.get(), c.rel, O_RDONLY, c.rel)), walk ? c.with_walk : c.with_openat2) << c.rel;
  }
  EXPECT_FALSE(OpenBeneath(dir_.get(), "loop", O_RDONLY, "loop").ok());
}

TEST_P(OpenBeneathTest, FoldersAreMadeOnlyBeneath) {
  auto made = MakeFoldersBeneath(dir_.get(), "a/b/c", "a/b/c");
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_TRUE(fs::is_directory(root_.path() / "a/b/c"));
  auto out = MakeFoldersBeneath(dir_.get(), "out/new/deeper", "out/new/deeper");
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(base::HasKind(out.error(), kOutsideKind)) << out.error().message();
  EXPECT_FALSE(fs::exists(outside_.path() / "new"));
}

INSTANTIATE_TEST_SUITE_P(Resolvers, OpenBeneathTest, ::testing::Values(Resolver::kOpenat2, Resolver::kWalk));

}  // namespace
}  // namespace rezaza::fileops
