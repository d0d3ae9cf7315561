// Runs the permission policy's fuzz entry in-process over its corpus and a bounded number of
// mutations (the shared driver of tests/testing).
#include <gtest/gtest.h>

#include "testing/fuzz_driver.h"

namespace rezaza::server::agents {
namespace {

// Enough to reach the checkers' corners in well under a second.
constexpr int kMutations = 40000;

TEST(PermissionPolicyFuzzTest, CorpusAndMutations) {
  rezaza::testing::RunFuzzTarget(
      REZAZA_POLICY_FUZZ_CORPUS, kMutations,
      {" ", "\t", "\n", "'", "\"", "\\", "$", "`", ";", "&", "|", "<", ">", "(", ")", "{", "}", "#", "*", "?", "[",
       "]", "=", "-", "~", "!", "%", "+", ":", ",", ".", "/", "@", "e", "i", "f", "l", "n", "u", "v", "x", "W", "E",
       "F", "I", "C", "0", "\x7f", "\xc2\x85", "\xe2\x80\xa8", "\xff", " -", " --"});
}

}  // namespace
}  // namespace rezaza::server::agents
