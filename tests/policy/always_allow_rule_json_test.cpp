/*
 * Checks the JSON form of AlwaysAllowRule in both directions. Encoding is compared as whole
 * strings, so key order, escaping and left-out parts all count. Decoding is checked field by
 * field, then by encoding the result and decoding it again.
 */
#include "policy/always_allow_rule.h"

#include <gtest/gtest.h>

#include "base/json_codec.h"
#include "base/time_text.h"
#include "testing/status_matchers.h"

namespace rezaza::server::agents {
namespace {

TEST(AlwaysAllowRuleJsonTest, EncodesInFieldOrderLeavingOutEmptyParts) {
  AlwaysAllowRule rule;
  rule.ID = "r1";
  rule.Tool = "Bash";
  rule.MatchMode = "pattern";
  // An empty DirectoryPath is set and therefore written as "", whereas FilePathPattern is unset
  // and left out.
  rule.Pattern = RulePattern{.CommandPrefix = "git status", .DirectoryPath = ""};
  rule.Description = "git <status>";
  RZ_ASSERT_OK_AND_ASSIGN(rule.CreatedAt, base::ParseRFC3339("2024-03-05T07:08:09.5Z"));
  EXPECT_EQ(base::json::Dump(rule),
            R"({"id":"r1","tool":"Bash","match_mode":"pattern","pattern":{"command_prefix":"git status",)"
            R"("directory_path":""},"description":"git \u003cstatus\u003e","created_at":"2024-03-05T07:08:09.5Z"})");

  AlwaysAllowRule exact;
  exact.Tool = "Read";
  exact.MatchMode = "exact";
  // Parameters come out sorted by key whatever the order of insertion, and the raw "[1, 2]" loses
  // its space.
  exact.Parameters.emplace("file_path", base::RawJson(R"("/x")"));
  exact.Parameters.emplace("a", base::RawJson("[1, 2]"));
  EXPECT_EQ(base::json::Dump(exact),
            R"({"id":"","tool":"Read","match_mode":"exact","parameters":{"a":[1,2],"file_path":"/x"},)"
            R"("description":"","created_at":"0001-01-01T00:00:00Z"})");
}

TEST(AlwaysAllowRuleJsonTest, DecodesWhatItEncodes) {
  const std::string_view text =
      R"({"id":"r2","tool":"Edit","match_mode":"pattern","pattern":{"directory_path":"/srv/app",)"
      R"("file_path_pattern":"*.go"},"description":"app","created_at":"2024-01-02T03:04:05+02:00","extra":1})";
  // The unknown key "extra" is ignored and does not fail the decoding.
  RZ_ASSERT_OK_AND_ASSIGN(AlwaysAllowRule rule, base::json::DecodeText<AlwaysAllowRule>(text));
  EXPECT_EQ(rule.ID, "r2");
  EXPECT_EQ(rule.Tool, "Edit");
  EXPECT_EQ(rule.MatchMode, "pattern");
  ASSERT_TRUE(rule.Pattern.has_value());
  EXPECT_EQ(rule.Pattern->DirectoryPath, "/srv/app");
  EXPECT_EQ(rule.Pattern->FilePathPattern, "*.go");
  EXPECT_FALSE(rule.Pattern->CommandPrefix.has_value());
  // 03:04:05 at +02:00 is 01:04:05 in UTC.
  EXPECT_EQ(base::FormatRFC3339(rule.CreatedAt.UTC()), "2024-01-02T01:04:05Z");
  RZ_ASSERT_OK_AND_ASSIGN(AlwaysAllowRule again, base::json::DecodeText<AlwaysAllowRule>(base::json::Dump(rule)));
  EXPECT_EQ(again, rule);

  RZ_ASSERT_OK_AND_ASSIGN(AlwaysAllowRule exact,
                          base::json::DecodeText<AlwaysAllowRule>(R"({"tool":"Bash","match_mode":"exact",)"
                                                                 R"("parameters":{"command":"npm test","n":1}})"));
  EXPECT_EQ(ParameterText(exact, "command"), "npm test");
  // A parameter that is present but not a string gives the same empty result as a missing one.
  EXPECT_EQ(ParameterText(exact, "n"), std::nullopt);
  EXPECT_EQ(ParameterText(exact, "missing"), std::nullopt);

  // A wrong type for a known key fails the whole decoding.
  EXPECT_FALSE(base::json::DecodeText<AlwaysAllowRule>(R"({"tool": 5})").ok());
  EXPECT_FALSE(base::json::DecodeText<AlwaysAllowRule>(R"({"parameters": []})").ok());
}

}  // namespace
}  // namespace rezaza::server::agents
