// Runs the stream-json fuzz entry in-process: every corpus file, then a fixed number of
// deterministic mutations of them. The entry aborts with the offending input on a broken
// property, so a failure here is reproducible from its printed bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace rezaza::sdk::claude {
namespace {

// Enough to reach the decoder's corners in about a second.
constexpr int kStreamMutations = 6000;

int runStreamFuzzInput(const std::string& input) {
  return LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

std::vector<std::string> readStreamCorpus() {
  std::vector<std::string> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(REZAZA_STREAM_FUZZ_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::sort(seeds.begin(), seeds.end());
  return seeds;
}

std::string mutateStreamInput(std::string s, const std::vector<std::string>& seeds, std::mt19937& rng) {
  static constexpr std::string_view kInteresting = "{}[]\":,\\ \t\r\n0123456789.-+eEtrufalsn\x7f\xc2\xe2\x80\xed\xa0\xff";
  static constexpr std::string_view kTokens[] = {"true", "null", "\\u", "\\ud800", "\\udc00", "\"type\":\"result\"",
                                                 "\"type\":\"control_response\"", "1e999", "-0", "\r\n"};
  const auto pick = [&](std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const int steps = 1 + static_cast<int>(pick(4));
  for (int i = 0; i < steps; ++i) {
    switch (pick(6)) {
      case 0:
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(pick(s.size() + 1)), kInteresting[pick(kInteresting.size())]);
        break;
      case 1:
        if (!s.empty()) s.erase(pick(s.size()), 1 + pick(8));
        break;
      case 2:
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(pick(256));
        break;
      case 3: {  // splice in a piece of another seed
        const std::string& other = seeds[pick(seeds.size())];
        const std::size_t from = pick(other.size() + 1);
        s.insert(pick(s.size() + 1), other.substr(from, pick(std::min<std::size_t>(other.size() - from, 512) + 1)));
        break;
      }
      case 4:
        s.insert(pick(s.size() + 1), kTokens[pick(std::size(kTokens))]);
        break;
      default:
        if (!s.empty()) s.resize(pick(s.size()));
    }
  }
  return s;
}

TEST(StreamJsonFuzzTest, CorpusAndMutations) {
  const std::vector<std::string> seeds = readStreamCorpus();
  ASSERT_FALSE(seeds.empty());
  for (const std::string& seed : seeds) EXPECT_EQ(runStreamFuzzInput(seed), 0);
  std::mt19937 rng(16);
  for (int i = 0; i < kStreamMutations; ++i) {
    const std::string& seed = seeds[static_cast<std::size_t>(i) % seeds.size()];
    runStreamFuzzInput(mutateStreamInput(seed, seeds, rng));
  }
}

}  // namespace
}  // namespace rezaza::sdk::claude
