#include "fileops/open_below.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/os_error.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::fileops {
namespace {

namespace fs = std::filesystem;

base::UniqueFd openRootFolder(const rezaza::testing::TempDir& dir) {
  return base::UniqueFd(::open(dir.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::string readAll(const base::UniqueFd& fd) {
  auto text = base::ReadFd(fd.get(), "x");
  return text ? *text : "<" + text.error().message() + ">";
}

TEST(OpenBelowTest, OpensPlainPathsAndRefusesEveryLinkOnTheWay) {
  rezaza::testing::TempDir root, outside;
  root.Write("a/b/file.txt", "inside");
  outside.Write("secret.txt", "secret");
  outside.Write("b/file.txt", "outside");
  fs::create_directory_symlink(outside.path(), root.path() / "out");
  fs::create_symlink(outside.path() / "secret.txt", root.path() / "a/leaf-link");
  fs::create_symlink(root.path() / "a/b/file.txt", root.path() / "a/inner-link");
  base::UniqueFd dir = openRootFolder(root);
  ASSERT_TRUE(dir);

  RZ_ASSERT_OK_AND_ASSIGN(auto fd, OpenBelow(dir.get(), "a//./b/file.txt", O_RDONLY, "shown"));
  EXPECT_EQ(readAll(fd), "inside");

  struct Case {
    std::string rel;
  };
  // A link is refused wherever it stands, even one whose target is inside.
  for (const auto& c : {Case{"out/secret.txt"}, Case{"out/b/file.txt"}, Case{"a/leaf-link"}, Case{"a/inner-link"}}) {
    auto got = OpenBelow(dir.get(), c.rel, O_RDONLY, "shown/" + c.rel);
    ASSERT_FALSE(got.ok()) << c.rel;
    EXPECT_TRUE(base::HasKind(got.error(), kLinkInPathKind)) << c.rel << ": " << got.error().message();
  }
  auto folder_link = OpenFolderBelow(dir.get(), "out", "shown");
  ASSERT_FALSE(folder_link.ok());
  EXPECT_TRUE(base::HasKind(folder_link.error(), kLinkInPathKind)) << folder_link.error().message();

  auto missing = OpenBelow(dir.get(), "a/nope/x", O_RDONLY, "root/a/nope/x");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().message(), "open root/a/nope/x: no such file or directory");
  auto up = OpenBelow(dir.get(), "a/../a/b/file.txt", O_RDONLY, "shown");
  ASSERT_FALSE(up.ok());
  EXPECT_EQ(up.error().message(), "open shown: invalid argument");
}

TEST(OpenBelowTest, CreatesMissingFoldersOnlyWhenAsked) {
  rezaza::testing::TempDir root;
  base::UniqueFd dir = openRootFolder(root);
  EXPECT_FALSE(OpenFolderBelow(dir.get(), "x/y", "shown").ok());
  RZ_ASSERT_OK_AND_ASSIGN(auto made, OpenFolderBelow(dir.get(), "x/y", "shown", MissingFolders::kCreate));
  EXPECT_TRUE(fs::is_directory(root.path() / "x/y"));
  // An empty path is the folder itself.
  RZ_ASSERT_OK_AND_ASSIGN(auto self, OpenFolderBelow(dir.get(), "", "shown"));
  EXPECT_TRUE(self);
}

}  // namespace
}  // namespace rezaza::fileops
