// Runs the JSON reader's fuzz entry in-process: every corpus file, then a fixed number of
// deterministic mutations of them. The entry aborts with the offending input on a broken
// property, so a failure here is reproducible from its printed bytes.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace rezaza::base {
namespace {

constexpr int kJsonMutations = 100000;

int runJsonFuzzInput(const std::string& input) {
  return LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

std::vector<std::string> readJsonCorpus() {
  std::vector<std::string> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(REZAZA_JSON_FUZZ_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::sort(seeds.begin(), seeds.end());
  return seeds;
}

std::string mutateJsonInput(std::string s, const std::vector<std::string>& seeds, std::mt19937& rng) {
  static constexpr std::string_view kInteresting = "{}[]:,\"\\ \t\n\r0123456789-+.eEtrufalsn/bu\x7f\xc3\xa9\xed\xa0\x80\xff";
  const auto pick = [&](std::size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  const int steps = 1 + static_cast<int>(pick(4));
  for (int i = 0; i < steps; ++i) {
    switch (pick(5)) {
      case 0:
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(pick(s.size() + 1)), kInteresting[pick(kInteresting.size())]);
        break;
      case 1:
        if (!s.empty()) s.erase(pick(s.size()), 1);
        break;
      case 2:
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(pick(256));
        break;
      case 3: {  // splice in a piece of another seed
        const std::string& other = seeds[pick(seeds.size())];
        const std::size_t from = pick(other.size() + 1);
        s.insert(pick(s.size() + 1), other.substr(from, pick(other.size() - from + 1)));
        break;
      }
      default:
        s.insert(pick(s.size() + 1), pick(2) ? "\\u" : "[{\"k\":");
    }
  }
  return s;
}

TEST(JsonFuzzTest, CorpusAndMutations) {
  const std::vector<std::string> seeds = readJsonCorpus();
  ASSERT_FALSE(seeds.empty());
  for (const std::string& seed : seeds) EXPECT_EQ(runJsonFuzzInput(seed), 0);
  std::mt19937 rng(18);
  for (int i = 0; i < kJsonMutations; ++i) {
    const std::string& seed = seeds[static_cast<std::size_t>(i) % seeds.size()];
    runJsonFuzzInput(mutateJsonInput(seed, seeds, rng));
  }
  // Nesting at and past the reader's bound.
  for (std::size_t depth : {std::size_t{10000}, std::size_t{10001}}) {
    runJsonFuzzInput(std::string(depth, '[') + std::string(depth, ']'));
  }
}

}  // namespace
}  // namespace rezaza::base
