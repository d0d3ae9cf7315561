/*
 * Checks how the marker is written, read and extended, each test in its own temporary claude
 * directory. The read tests plant raw JSON through tmp_ and pass dir() to ReadMarker, which has
 * three outcomes: a marker, an empty optional, or an error. RecordInMarker builds on both reading
 * and writing, so it is judged by the file's exact text and by the names read back.
 */
#include "secretstore/marker.h"

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace rezaza::secretstore {
namespace {

using MarkerTest = StoreTest;

TEST_F(MarkerTest, WritesSortedNamesWithTheNoteIndentedAndNoTrailingNewline) {
  RZ_ASSERT_OK(WriteMarker(dir(), Marker{.backend = "file", .secrets = {"zeta", "alpha"}}));
  const std::string path = MarkerPath(dir());
  EXPECT_EQ(path, dir() + "/rezaza/secret_store.json");
  // Compared byte for byte, so key order, indentation and the missing final newline are all fixed
  // here.
  EXPECT_EQ(ReadFile(path).value_or(""),
            "{\n"
            "  \"backend\": \"keychain\",\n"
            "  \"secrets\": [\n"
            "    \"alpha\",\n"
            "    \"zeta\"\n"
            "  ],\n"
            "  \"note\": \"Rezaza keeps these secrets in the macOS login keychain (service "
            "\\\"Rezaza\\\"). Set REZAZA_SECRET_STORE=file to move them back to files. Do not "
            "delete this file while the items exist.\"\n"
            "}");
  // Nothing in the test makes the rezaza folder first, so both modes come from WriteMarker.
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(dir() + "/rezaza"), 0700u);
  // Nothing but the marker is left in its folder.
  auto entries = std::distance(std::filesystem::directory_iterator(dir() + "/rezaza"),
                               std::filesystem::directory_iterator());
  // A temporary file left behind by the write would raise this to 2.
  EXPECT_EQ(entries, 1);
}

TEST_F(MarkerTest, ReadsOnlyKeychainMarkers) {
  struct Case {
    std::string_view text;
    bool present;
  };
  // Unknown keys are ignored, while another backend, no backend or a JSON null reads as "no
  // marker" without an error.
  for (auto [text, present] : {
           Case{R"({"backend":"keychain","secrets":["a"],"extra":1})", true},
           Case{R"({"backend":"file","secrets":["a"]})", false},
           Case{R"({"secrets":["a"]})", false},
           Case{"null", false},
       }) {
    tmp_.Write(".claude/rezaza/secret_store.json", std::string(text));
    RZ_ASSERT_OK_AND_ASSIGN(auto marker, ReadMarker(dir()));
    EXPECT_EQ(marker.has_value(), present) << text;
  }
  std::filesystem::remove(MarkerPath(dir()));
  RZ_ASSERT_OK_AND_ASSIGN(auto none, ReadMarker(dir()));
  EXPECT_FALSE(none.has_value());
}

TEST_F(MarkerTest, KeysMatchIgnoringCaseAndTheLastOneCounts) {
  // "secrets" and "Secrets" are one key, and the later list replaces the earlier one instead of
  // joining it. The result stays b, a because reading does not sort.
  tmp_.Write(".claude/rezaza/secret_store.json",
             R"({"BACKEND":"keychain","secrets":["old"],"Secrets":["b","a"]})");
  RZ_ASSERT_OK_AND_ASSIGN(auto marker, ReadMarker(dir()));
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->secrets, (std::vector<std::string>{"b", "a"}));
}

TEST_F(MarkerTest, BrokenMarkerFailsWithItsPath) {
  // The first text is not JSON; the others parse but have the wrong shape.
  for (std::string_view text :
       {"{not json", R"({"backend":"keychain","secrets":"a"})", R"({"backend":7})", "[1,2]"}) {
    tmp_.Write(".claude/rezaza/secret_store.json", std::string(text));
    RZ_ASSERT_ERROR_AND_ASSIGN(auto err, ReadMarker(dir()));
    EXPECT_TRUE(err.message().starts_with("parsing " + MarkerPath(dir()) + ": ")) << err.message();
  }
}

TEST_F(MarkerTest, RecordingAListedNameLeavesTheFileAlone) {
  // Hand-written and unsorted: a rewrite would be visible.
  const std::string original = R"({"backend":"keychain","secrets":["b","a"]})";
  tmp_.Write(".claude/rezaza/secret_store.json", original);
  RZ_ASSERT_OK(RecordInMarker(dir(), "a"));
  EXPECT_EQ(ReadFile(MarkerPath(dir())), original);

  // A new name does rewrite the file, which also sorts it: b, a plus c becomes a, b, c.
  RZ_ASSERT_OK(RecordInMarker(dir(), "c"));
  EXPECT_EQ(MarkedSecrets(), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace rezaza::secretstore
