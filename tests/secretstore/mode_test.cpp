/*
 * Table tests for two lookups: ParseMode turns a setting's text into a mode and a validity flag,
 * and LegacyPath turns a secret's name into its file under the claude directory.
 */
#include "secretstore/mode.h"

#include <gtest/gtest.h>

#include "secretstore/secret_store.h"

namespace rezaza::secretstore {
namespace {

TEST(ParseModeTest, TrimsAndLowerCases) {
  struct Case {
    std::string_view in;
    Mode mode;
    bool valid;
  };
  // Blank text is a valid auto. An unknown word also gives auto, but with valid false so that a
  // caller can tell them apart. Inner spaces are not removed.
  for (auto [in, mode, valid] : {
           Case{" KeyChain ", Mode::kKeychain, true},
           Case{"\tFILE\n", Mode::kFile, true},
           Case{"auto", Mode::kAuto, true},
           Case{"", Mode::kAuto, true},
           Case{"   ", Mode::kAuto, true},
           Case{"vault", Mode::kAuto, false},
           Case{"key chain", Mode::kAuto, false},
       }) {
    ParsedMode parsed = ParseMode(in);
    EXPECT_EQ(ModeName(parsed.mode), ModeName(mode)) << '"' << in << '"';
    EXPECT_EQ(parsed.valid, valid) << '"' << in << '"';
  }
}

TEST(LegacyPathTest, PlacesEachSecret) {
  struct Case {
    std::string_view name, want;
  };
  // Two names have fixed files of their own; "other-key" becomes a file name under rezaza/secrets.
  for (auto [name, want] : {
           Case{"connector-encryption-key", "/h/.claude/connector_encryption.key"},
           Case{"mfa-encryption-key", "/h/.claude/rezaza/mfa_encryption.key"},
           Case{"other-key", "/h/.claude/rezaza/secrets/other-key"},
       }) {
    EXPECT_EQ(LegacyPath("/h/.claude", name), want) << name;
  }
}

}  // namespace
}  // namespace rezaza::secretstore
