// Runs the request parser's fuzz entry over its corpus and a bounded number of mutations.
#include <gtest/gtest.h>

#include "testing/fuzz_driver.h"

namespace rezaza::platform::http {
namespace {

// Enough to reach the parser's and decoder's corners in under a second.
constexpr int kMutations = 300000;

TEST(RequestParserFuzzTest, CorpusAndMutations) {
  rezaza::testing::RunFuzzTarget(REZAZA_HTTP_FUZZ_CORPUS, kMutations,
                                   {"\r\n", "\r\n\r\n", "\n", " ", "\t", ":", ";", "0\r\n\r\n", "chunked",
                                    "Content-Length: ", "Transfer-Encoding: ", "Host: ", "Expect: 100-continue",
                                    "Connection: close", "HTTP/1.0", "ffffffffffffffff", "\r\n 1"});
}

}  // namespace
}  // namespace rezaza::platform::http
