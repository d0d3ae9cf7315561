/*
 * Checks two decisions: whether a code signature is strong enough to protect keychain items, and
 * which error counts as a missing secret. The first runs a table of signature readings through a
 * fake reader, so the test binary's own signature plays no part. The second sets the dedicated
 * error against two look-alikes.
 */
#include "platform/keychain/keychain.h"

#include <gtest/gtest.h>

#include "platform/keychain/fake_keychain.h"

namespace rezaza::platform::keychain {
namespace {

TEST(SigningProtectsTest, OnlyATeamSignatureWithHardenedRuntimeProtects) {
  struct Case {
    std::string_view label;
    base::Result<SigningInfo> info;
    bool protects;
    std::string_view explanation;
  };
  // The ad-hoc row carries the hardened flag and still fails for want of a team. The last row is
  // both unhardened and injectable, and its text shows that the missing runtime is reported ahead
  // of the entitlement.
  const Case cases[] = {
      {"unreadable", base::Error("SecCodeCopySelf failed"), false,
       "could not read this binary's code signature"},
      {"ad-hoc", SigningInfo{.team = "", .flags = kHardenedRuntimeFlag}, false,
       "binary is ad-hoc signed or unsigned (keychain access would be tied to this exact build and "
       "re-prompt after every update)"},
      {"hardened, injectable",
       SigningInfo{.team = "T1", .flags = kHardenedRuntimeFlag | 0x2, .injectable = true}, false,
       "binary is signed by team T1 but has an entitlement that allows code injection or debugging"},
      {"hardened", SigningInfo{.team = "T1", .flags = kHardenedRuntimeFlag}, true,
       "binary is signed by team T1 with the hardened runtime"},
      {"not hardened", SigningInfo{.team = "T1", .flags = 0x2, .injectable = true}, false,
       "binary is signed by team T1 but without the hardened runtime (code injection into it is possible)"},
  };
  for (const auto& c : cases) {
    FakeSigningReader reader(c.info);
    Protection answer = SigningProtects(reader);
    EXPECT_EQ(answer.protects, c.protects) << c.label;
    EXPECT_EQ(answer.explanation, c.explanation) << c.label;
  }
}

TEST(SecretNotFoundTest, OnlyTheErrorItselfCounts) {
  EXPECT_EQ(SecretNotFound().message(), "secret not found");
  EXPECT_TRUE(IsSecretNotFound(SecretNotFound()));
  // A wrapped not-found is some other failure: taking it for "missing" could make a new key.
  EXPECT_FALSE(IsSecretNotFound(base::Wrap(SecretNotFound(), "keychain read")));
  // The same text is not enough, so callers cannot build a not-found from a message.
  EXPECT_FALSE(IsSecretNotFound(base::Error("secret not found")));
}

}  // namespace
}  // namespace rezaza::platform::keychain
