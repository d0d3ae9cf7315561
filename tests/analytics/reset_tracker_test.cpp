// The reset baseline and its file.
#include "analytics/reset_tracker.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "analytics/analytics_json.h"
#include "base/files.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::analytics {
namespace {

using Totals = std::pair<std::int64_t, std::int64_t>;

// The test framework builds a new fixture for each test, so every test starts with its own folder
// and no reset file in it.
class ResetTrackerTest : public ::testing::Test {
 protected:
  std::string Dir() const { return dir_.str(); }
  std::string FilePath() const { return base::JoinPath(Dir(), kResetFileName); }
  rezaza::testing::TempDir dir_;
};

TEST_F(ResetTrackerTest, ApplyDeltaNeverGoesBelowZero) {
  ResetTracker tracker(Dir());
  // Without a baseline the totals pass through unchanged.
  EXPECT_EQ(tracker.ApplyDelta(1500, 8), Totals(1500, 8));
  RZ_ASSERT_OK(tracker.SetResetPoint(1000, 10, "Manual soft reset"));
  // The two counts are clamped separately: 1500 - 1000 leaves 500, while 8 - 10 would be -2 and
  // becomes 0.
  EXPECT_EQ(tracker.ApplyDelta(1500, 8), Totals(500, 0));
}

TEST_F(ResetTrackerTest, FileSurvivesARestartAndHoldsTheLastBaseline) {
  {
    // The inner scope destroys this tracker before the checks, so the reopened one can get its
    // values from the file alone.
    ResetTracker tracker(Dir());
    RZ_ASSERT_OK(tracker.SetResetPoint(1, 2, "first"));
    RZ_ASSERT_OK(tracker.SetResetPoint(300, 4, "second"));
  }
  RZ_ASSERT_OK_AND_ASSIGN(std::string text, base::ReadFile(FilePath()));
  // The layout is part of the check: two-space indent, this key order and no final newline.
  // Changing how the file is written means changing these strings.
  EXPECT_TRUE(text.starts_with("{\n  \"timestamp\": \"")) << text;
  EXPECT_NE(text.find("\",\n  \"tokenDelta\": 300,\n  \"conversationDelta\": 4,\n  \"reason\": \"second\"\n}"),
            std::string::npos)
      << text;
  EXPECT_FALSE(text.ends_with("\n"));
  struct stat st {};
  ASSERT_EQ(::stat(FilePath().c_str(), &st), 0);
  // st_mode also carries the file type, so the mask keeps just the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ResetTracker reopened(Dir());
  auto point = reopened.GetResetPoint();
  ASSERT_TRUE(point.has_value());
  EXPECT_EQ(point->TokenDelta, 300);
  EXPECT_EQ(point->Reason, "second");
  EXPECT_FALSE(point->Timestamp.IsZero());
}

TEST_F(ResetTrackerTest, EmptyObjectIsAZeroBaseline) {
  // An object with no fields is still a valid file. Missing fields read as zero, and a reset point
  // exists, unlike with a corrupt file.
  RZ_ASSERT_OK(base::WriteFileAtomic(FilePath(), "{}", 0644));
  ResetTracker tracker(Dir());
  ASSERT_TRUE(tracker.HasResetPoint());
  auto point = tracker.GetResetPoint();
  EXPECT_TRUE(point->Timestamp.IsZero());
  EXPECT_EQ(point->TokenDelta, 0);
  EXPECT_EQ(point->Reason, "");
  EXPECT_EQ(tracker.ApplyDelta(7, 3), Totals(7, 3));
}

TEST_F(ResetTrackerTest, CorruptFileIsNoBaselineAndStaysUntilReplaced) {
  // The first text breaks the JSON syntax; the second is valid JSON with a string where a number
  // belongs. Both must be refused.
  for (std::string_view bad : {"{not json", R"({"tokenDelta":"many"})"}) {
    RZ_ASSERT_OK(base::WriteFileAtomic(FilePath(), bad, 0644));
    ::testing::internal::CaptureStdout();
    // The constructor reads the file and prints the warning, so the capture has to begin before
    // this line.
    ResetTracker tracker(Dir());
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(out.starts_with("Warning: Failed to parse reset point: ")) << out;
    EXPECT_FALSE(tracker.HasResetPoint()) << bad;
    EXPECT_TRUE(base::ReadFile(FilePath()).ok());
  }
}

TEST_F(ResetTrackerTest, ClearingForgetsAndDeletesAndToleratesNoFile) {
  ResetTracker tracker(Dir());
  // Clearing with no file present counts as success.
  RZ_ASSERT_OK(tracker.ClearResetPoint());
  RZ_ASSERT_OK(tracker.SetResetPoint(5, 5, "x"));
  RZ_ASSERT_OK(tracker.ClearResetPoint());
  EXPECT_FALSE(tracker.HasResetPoint());
  EXPECT_FALSE(base::ReadFile(FilePath()).ok());
  // A new tracker finds nothing, so the baseline is gone from disk as well as from memory.
  EXPECT_FALSE(ResetTracker(Dir()).HasResetPoint());
}

TEST_F(ResetTrackerTest, FailedWriteStillAppliesInMemory) {
  ResetTracker tracker(base::JoinPath(Dir(), "missing-folder"));
  auto set = tracker.SetResetPoint(10, 1, "x");
  ASSERT_FALSE(set.ok());
  EXPECT_TRUE(set.error().message().starts_with("failed to write reset file: ")) << set.error().message();
  // The baseline took effect although the write reported an error: 15 - 10 is 5 and 1 - 1 is 0.
  EXPECT_EQ(tracker.ApplyDelta(15, 1), Totals(5, 0));
}

}  // namespace
}  // namespace rezaza::analytics
