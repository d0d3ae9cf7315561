#include "capability/capability.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/crypto.h"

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

// A global made before the key, so destroyed after it would be at exit, that mints a token
// in its destructor (as a session's clean-up at exit might).
struct MintsAtExit {
  std::string early;
  ~MintsAtExit() { std::_Exit(Token(kAppsScope, "session-1") == early ? 0 : 3); }
};

[[noreturn]] void MintThenExit() {
  // OpenSSL tears itself down at exit after the globals made after its start; it is started
  // first here, as a program's TLS set-up would, so that only the key's lifetime is tested.
  (void)base::Sha256("start");
  static MintsAtExit late;
  late.early = Token(kAppsScope, "session-1");  // the first token: makes the key
  std::exit(0);
}

TEST(TokenDeathTest, KeyOutlivesOtherGlobalsAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no key made yet
  EXPECT_EXIT(MintThenExit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace rezaza::capability
