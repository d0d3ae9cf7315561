/*
 * Checks the matching behind access control: email patterns, allow-lists of users and domains, and
 * administrator names. Pattern cases call MatchesDomainPattern directly. Validators are then built
 * from a single configuration that is changed between constructions, and last the fold comparison
 * and IsAdmin are called on their own.
 */
#include "server/auth/access_control.h"

#include <gtest/gtest.h>

#include "testing/status_matchers.h"

namespace rezaza::server {
namespace {

TEST(MatchesDomainPatternTest, WholeAddressesAndStarAtDomains) {
  struct Case {
    std::string_view email, pattern;
    bool want;
  };
  // The star covers subdomains but only at a label boundary: "dev.example.com" passes for
  // "*@example.com", while "badexample.com" merely ends in the same letters and fails. An address
  // with two at-signs is refused although its tail fits.
  for (auto [email, pattern, want] : {
           Case{"ann@example.com", "ann@example.com", true},
           Case{"Ann@Example.COM", "ann@example.com", true},
           Case{"ann@example.com", "example.com", false},  // a bare domain never matches
           Case{"ann@example.com", "*@example.com", true},
           Case{"ann@dev.example.com", "*@example.com", true},
           Case{"ann@badexample.com", "*@example.com", false},
           Case{"a@b@example.com", "*@example.com", false},
           Case{"ann@example.com", "ann*", false},
       }) {
    EXPECT_EQ(MatchesDomainPattern(email, pattern), want) << email << " ~ " << pattern;
  }
}

TEST(AccessValidatorTest, UsersAndDomains) {
  // The empty entry must not match the empty email given for carl below, or he would be let in.
  AccessControlConfig cfg{.Enabled = true, .AllowedUsers = {"ANN", "", "Bob@Mail.org"},
                          .AllowedDomains = {"example.com", "*@corp.io"}};
  AccessValidator v(cfg, nullptr);
  RZ_EXPECT_OK(v.ValidateUser("ann", ""));
  RZ_EXPECT_OK(v.ValidateUser("someone", "bob@mail.org"));
  RZ_EXPECT_OK(v.ValidateUser("someone", "x@eu.corp.io"));
  EXPECT_EQ(v.ValidateUser("carl", "").error().message(), "User is not in the allowed users or domains list");

  // The entry "example.com" admits nobody because it lacks the "*@" prefix.
  EXPECT_EQ(v.ValidateOAuthEmail("x@example.com").error().message(),
            "Your email domain or address is not authorized for this service");
  RZ_EXPECT_OK(v.ValidateOAuthEmail("x@corp.io"));
  RZ_EXPECT_OK(v.ValidateOAuthEmail("BOB@mail.org"));

  cfg.DenyMessage = "Ask the owner";
  EXPECT_EQ(AccessValidator(cfg, nullptr).ValidateUser("carl", "").error().message(), "Ask the owner");
  cfg.Enabled = false;
  RZ_EXPECT_OK(AccessValidator(cfg, nullptr).ValidateUser("carl", ""));
  RZ_EXPECT_OK(AccessValidator(std::nullopt, nullptr).ValidateUser("carl", ""));
}

TEST(AccessValidatorTest, CaseFoldingCoversNonAsciiLetters) {
  // Both letters are two-byte UTF-8 sequences, so folding single ASCII bytes would leave them
  // unequal.
  EXPECT_TRUE(EqualFoldUnicode("J\xC3\x9CRGEN@x.de", "j\xC3\xBCrgen@x.de"));  // Ü / ü
  EXPECT_FALSE(EqualFoldUnicode("jurgen", "j\xC3\xBCrgen"));
  EXPECT_TRUE(IsAdmin("Root", "", {"other", "root"}));
  EXPECT_TRUE(IsAdmin("x", "Boss@Corp.io", {"boss@corp.io"}));
  EXPECT_FALSE(IsAdmin("x", "y@z", {"root"}));
}

}  // namespace
}  // namespace rezaza::server
