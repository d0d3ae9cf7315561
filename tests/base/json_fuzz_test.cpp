// Runs the JSON reader's fuzz entry in-process over its corpus and a bounded number of
// mutations (the shared driver of tests/testing), then nesting at and past the reader's bound.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "testing/fuzz_driver.h"

namespace rezaza::base {
namespace {

constexpr int kJsonMutations = 100000;

TEST(JsonFuzzTest, CorpusAndMutations) {
  rezaza::testing::RunFuzzTarget(
      REZAZA_JSON_FUZZ_CORPUS, kJsonMutations,
      {"{", "}", "[", "]", ":", ",", "\"", "\\", " ", "\t", "\n", "\r", "0", "1", "9", "-", "+", ".", "e", "E", "t",
       "r", "u", "f", "a", "l", "s", "n", "/", "b", "\x7f", "\xc3\xa9", "\xed\xa0\x80", "\xff", "\\u", "[{\"k\":"},
      18);
  for (std::size_t depth : {std::size_t{10000}, std::size_t{10001}}) {
    const std::string nested = std::string(depth, '[') + std::string(depth, ']');
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(nested.data()), nested.size());
  }
}

}  // namespace
}  // namespace rezaza::base
