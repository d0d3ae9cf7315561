#include "installer/node_detector.h"

#include <gtest/gtest.h>

#include "installer_fixture.h"

namespace rezaza::installer {
namespace {

TEST(ParseNodeVersionTest, ThreeNumbersAfterAnOptionalV) {
  struct Case {
    std::string_view in;
    int major, minor, patch;
    std::string_view error;
  };
  const Case cases[] = {
      {"v18.2.0", 18, 2, 0, ""},
      {"20.11.1-nightly", 20, 11, 1, ""},
      {"v", 0, 0, 0, "invalid version format: "},
      {"vv18.0.0", 0, 0, 0, "invalid version format: v18.0.0"},
      {"18.2", 0, 0, 0, "invalid version format: 18.2"},
      {"v99999999999.0.0", 0, 0, 0,
       "invalid major version: strconv.Atoi: parsing \"99999999999\": value out of range"},
  };
  for (const Case& c : cases) {
    auto got = NodeDetector::ParseNodeVersion(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
      EXPECT_EQ(got->major, c.major) << c.in;
      EXPECT_EQ(got->minor, c.minor) << c.in;
      EXPECT_EQ(got->patch, c.patch) << c.in;
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().message(), c.error) << c.in;
    }
  }
}

class NodeDetectorTest : public testing::InstallerTest {};

TEST_F(NodeDetectorTest, DetectsAndFormats) {
  NodeDetector detector = NewNodeDetector();
  EXPECT_FALSE(detector.DetectNode().Installed);
  EXPECT_EQ(FormatNodeInfo(detector.DetectNode()), "Node.js: Not installed");
  EXPECT_EQ(detector.GetNodePath().error().message(), "node not found in PATH: exec: \"node\": executable file not found in $PATH");

  const std::string node = Fake("node", "echo v\n");
  NodeInfo bad = detector.DetectNode();
  EXPECT_TRUE(bad.Installed);
  EXPECT_EQ(bad.Version, "v");
  EXPECT_FALSE(bad.VersionOK);
  EXPECT_FALSE(bad.NPMAvailable);

  Fake("node", "echo v20.11.1\n");
  const std::string npm = Fake("npm", "echo 10.2.4\n");
  NodeInfo good = detector.DetectNode();
  EXPECT_TRUE(good.VersionOK);
  EXPECT_EQ(good.VersionMajor, 20);
  EXPECT_EQ(good.VersionMinor, 11);
  EXPECT_EQ(good.VersionPatch, 1);
  EXPECT_EQ(good.NodePath, node);
  EXPECT_EQ(good.NPMPath, npm);
  EXPECT_EQ(good.NPMVersion, "10.2.4");
  EXPECT_EQ(FormatNodeInfo(good), "Node.js: v20.11.1 ✓ Compatible\n  Path: " + node + "\n  npm: ✓ 10.2.4");

  Fake("node", "echo v17.9.9\n");
  ::unlink(npm.c_str());
  EXPECT_EQ(FormatNodeInfo(detector.DetectNode()), "Node.js: v17.9.9 ✗ Too old\n  Path: " + node + "\n  npm: ✗ Not found");

  Fake("node", "exit 1\n");
  EXPECT_EQ(detector.GetNodeVersion().error().message(), "failed to get Node.js version: exit status 1");
}

}  // namespace
}  // namespace rezaza::installer
