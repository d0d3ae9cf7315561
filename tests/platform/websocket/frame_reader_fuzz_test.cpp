// Runs the frame reader's fuzz entry over its corpus and a bounded number of mutations.
#include <gtest/gtest.h>

#include "testing/fuzz_driver.h"

namespace rezaza::platform::websocket {
namespace {

// Each input costs a socket pair and two connections: this runs in about a second.
constexpr int kMutations = 15000;

TEST(FrameReaderFuzzTest, CorpusAndMutations) {
  rezaza::testing::RunFuzzTarget(REZAZA_WEBSOCKET_FUZZ_CORPUS, kMutations,
                                   {std::string_view("\x81\x80\0\0\0\0", 6), std::string_view("\x88\x82\0\0\0\0", 6),
                                    "\x89\x80", "\x8a\x80", "\x7e", "\x7f", "\xff\xff\xff\xff", "\xc3\xa9",
                                    "\xf0\x9f"});
}

}  // namespace
}  // namespace rezaza::platform::websocket
