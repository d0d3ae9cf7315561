// Runs the stream-json fuzz entry in-process over its corpus and a bounded number of
// mutations (the shared driver of tests/testing).
#include <gtest/gtest.h>

#include "testing/fuzz_driver.h"

namespace rezaza::sdk::claude {
namespace {

// Enough to reach the decoder's corners in about a second.
constexpr int kStreamMutations = 6000;

TEST(StreamJsonFuzzTest, CorpusAndMutations) {
  rezaza::testing::RunFuzzTarget(
      REZAZA_STREAM_FUZZ_CORPUS, kStreamMutations,
      {"{", "}", "[", "]", "\"", ":", ",", "\\", " ", "\t", "\r", "\n", "0", "9", ".", "-", "+", "e", "E", "t", "r",
       "u", "f", "a", "l", "s", "n", "\x7f", "\xc2", "\xe2\x80", "\xed\xa0", "\xff", "true", "null", "\\u", "\\ud800",
       "\\udc00", "\"type\":\"result\"", "\"type\":\"control_response\"", "1e999", "-0", "\r\n"},
      16);
}

}  // namespace
}  // namespace rezaza::sdk::claude
