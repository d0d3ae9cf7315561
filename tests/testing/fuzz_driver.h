// Runs a fuzz entry point (LLVMFuzzerTestOneInput) in-process: every corpus file, then a
// fixed number of deterministic mutations of them, so `make test` exercises a fuzz target
// without a libFuzzer build. The entry aborts with the offending input on a broken
// property, so a failure is reproducible from its printed bytes.
#pragma once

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

namespace rezaza::testing {

inline std::vector<std::string> ReadCorpus(const std::filesystem::path& dir) {
  std::vector<std::string> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::sort(seeds.begin(), seeds.end());
  return seeds;
}

// One to four edits of `s`: a byte or a token inserted, a few bytes dropped, a byte
// changed, a piece of another seed spliced in, a piece of `s` repeated, `s` cut short.
// Tokens are the target's own interesting texts (single characters count as tokens too).
inline std::string Mutate(std::string s, const std::vector<std::string>& seeds,
                          const std::vector<std::string_view>& tokens, std::mt19937& rng) {
  const auto pick = [&](std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const int steps = 1 + static_cast<int>(pick(4));
  for (int i = 0; i < steps; ++i) {
    switch (pick(7)) {
      case 0:
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(pick(s.size() + 1)), static_cast<char>(pick(256)));
        break;
      case 1:
        if (!s.empty()) s.erase(pick(s.size()), 1 + pick(8));
        break;
      case 2:
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(pick(256));
        break;
      case 3: {
        const std::string& other = seeds[pick(seeds.size())];
        const std::size_t from = pick(other.size() + 1);
        s.insert(pick(s.size() + 1), other.substr(from, pick(std::min<std::size_t>(other.size() - from, 512) + 1)));
        break;
      }
      case 4:
        if (!s.empty()) {
          const std::size_t from = pick(s.size());
          s.insert(pick(s.size() + 1), s.substr(from, pick(std::min<std::size_t>(s.size() - from, 64) + 1)));
        }
        break;
      case 5:
        if (!s.empty() && pick(4) == 0) s.resize(pick(s.size()));
        break;
      default:
        if (!tokens.empty()) s.insert(pick(s.size() + 1), tokens[pick(tokens.size())]);
    }
  }
  return s;
}

// Every seed, then `mutations` mutated inputs (seed i % seeds, a fixed random stream).
inline void RunFuzzTarget(const std::filesystem::path& corpus, int mutations,
                          const std::vector<std::string_view>& tokens, unsigned seed = 12) {
  const std::vector<std::string> seeds = ReadCorpus(corpus);
  ASSERT_FALSE(seeds.empty());
  const auto run = [](const std::string& input) {
    return LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  };
  for (const std::string& s : seeds) EXPECT_EQ(run(s), 0);
  std::mt19937 rng(seed);
  for (int i = 0; i < mutations; ++i) {
    run(Mutate(seeds[static_cast<std::size_t>(i) % seeds.size()], seeds, tokens, rng));
  }
}

}  // namespace rezaza::testing
