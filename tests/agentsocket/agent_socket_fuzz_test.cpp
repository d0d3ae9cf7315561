// Runs the agent socket's fuzz entry in-process over its corpus and a fixed number of
// seeded mutations; the entry aborts with the offending input on a broken property.
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fuzz_driver.h"

namespace rezaza::server::agents {

int RouteAgentFramesForFuzzing(const std::uint8_t* data, std::size_t size);

namespace {

constexpr int kSocketMutations = 3000;

TEST(AgentSocketFuzzTest, CorpusAndMutations) {
  const std::vector<std::string> seeds = rezaza::testing::ReadCorpus(REZAZA_SOCKET_FUZZ_CORPUS);
  ASSERT_FALSE(seeds.empty());
  const std::vector<std::string_view> tokens = {
      "\n", "{", "}", "\"type\":", "\"ping\"", "\"auth\"", "\"session_id\":", "null", "true", "1.5", "[",
      "\"subscribe_session\"", "\"subscribe_debug_logs\"", "\"options\":{", "\"3f2a9c4e-5b6d-4e7f-8a9b-0c1d2e3f4a5b\""};
  const auto run = [](const std::string& s) {
    return RouteAgentFramesForFuzzing(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  for (const std::string& seed : seeds) EXPECT_EQ(run(seed), 0);
  std::mt19937 rng(28);
  for (int i = 0; i < kSocketMutations; ++i) {
    run(rezaza::testing::Mutate(seeds[static_cast<std::size_t>(i) % seeds.size()], seeds, tokens, rng));
  }
}

}  // namespace
}  // namespace rezaza::server::agents
