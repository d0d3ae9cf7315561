#include "capability/capability.h"

#include <gtest/gtest.h>

#include <string>

namespace rezaza::capability {
namespace {

TEST(TokenTest, IsStableLowerCaseHex) {
  const std::string token = Token(kAppsScope, "session-1");
  EXPECT_EQ(token, Token(kAppsScope, "session-1"));
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  EXPECT_NE(token, Token(kAppsScope, "session-2"));
  EXPECT_NE(token, Token("files", "session-1"));
}

TEST(VerifyTest, AcceptsOnlyTheExactToken) {
  const std::string token = Token(kAppsScope, "session-1");
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, token);  // A token of digits only would make this case meaningless.

  EXPECT_TRUE(Verify(kAppsScope, "session-1", token));
  struct Case {
    std::string_view label, scope, subject;
    std::string token;
  };
  for (const auto& c : {
           Case{"upper case", kAppsScope, "session-1", upper},
           Case{"63 characters", kAppsScope, "session-1", token.substr(0, 63)},
           Case{"65 characters", kAppsScope, "session-1", token + "0"},
           Case{"empty subject", kAppsScope, "", Token(kAppsScope, "")},
           Case{"empty scope", "", "session-1", Token("", "session-1")},
           Case{"empty token", kAppsScope, "session-1", ""},
           Case{"other session", kAppsScope, "session-2", token},
           Case{"other scope", "files", "session-1", token},
           Case{"last digit changed", kAppsScope, "session-1",
                token.substr(0, 63) + (token.back() == '0' ? "1" : "0")},
       }) {
    EXPECT_FALSE(Verify(c.scope, c.subject, c.token)) << c.label;
  }
}

}  // namespace
}  // namespace rezaza::capability
