// A driver for compilers without libFuzzer (g++): runs the target on every file of the
// corpus folders given, then on seeded mutations of them (byte flips, inserted and removed
// bytes, splices of two inputs, and bytes that matter to a shell reader).
//   replay_driver [-runs=N] [-seed=S] <corpus folder or file>...
// Exits 0 when every input passed; a failing check aborts the program.
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

constexpr std::size_t kMaxInputBytes = 4096;
constexpr std::string_view kInteresting = " \t\n'\"`\\()&|;=-/";

// The input being run, for the report of a failed check.
const std::string* g_current = nullptr;

// Writes the failing input to stderr, escaped, with async-signal-safe calls only.
void reportInput(int sig) {
  static const char kHead[] = "\nfailing input: \"";
  (void)::write(2, kHead, sizeof kHead - 1);
  if (g_current != nullptr) {
    for (unsigned char c : *g_current) {
      char buf[4] = {static_cast<char>(c), 0, 0, 0};
      std::size_t n = 1;
      if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
        static const char kHex[] = "0123456789abcdef";
        buf[0] = '\\';
        buf[1] = 'x';
        buf[2] = kHex[c >> 4];
        buf[3] = kHex[c & 15];
        n = 4;
      }
      (void)::write(2, buf, n);
    }
  }
  (void)::write(2, "\"\n", 2);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void runOne(const std::string& input) {
  g_current = &input;
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

std::string mutate(std::mt19937_64& rng, const std::vector<std::string>& corpus) {
  std::string s = corpus[rng() % corpus.size()];
  const int edits = 1 + static_cast<int>(rng() % 8);
  for (int e = 0; e < edits; ++e) {
    const std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 6) {
      case 0:
        if (!s.empty() && at < s.size()) s[at] = static_cast<char>(s[at] ^ (1u << (rng() % 8)));
        break;
      case 1:
        s.insert(at, 1, kInteresting[rng() % kInteresting.size()]);
        break;
      case 2:
        s.insert(at, 1, static_cast<char>(rng() % 256));
        break;
      case 3:
        if (at < s.size()) s.erase(at, 1 + rng() % 4);
        break;
      case 4: {
        const std::string& other = corpus[rng() % corpus.size()];
        const std::size_t from = other.empty() ? 0 : rng() % other.size();
        s.insert(at, other.substr(from, rng() % 16));
        break;
      }
      default:
        if (!s.empty()) s[0] = static_cast<char>(rng() % 8);  // the rules byte
        break;
    }
    if (s.size() > kMaxInputBytes) s.resize(kMaxInputBytes);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 20000;
  unsigned long seed = 1;
  std::vector<std::string> corpus;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("-runs=")) {
      runs = std::strtol(argv[i] + 6, nullptr, 10);
      continue;
    }
    if (arg.starts_with("-seed=")) {
      seed = std::strtoul(argv[i] + 6, nullptr, 10);
      continue;
    }
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(arg)) {
      for (const auto& entry : std::filesystem::directory_iterator(arg)) files.push_back(entry.path());
    } else {
      files.emplace_back(arg);
    }
    for (const auto& file : files) {
      std::ifstream in(file, std::ios::binary);
      corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  if (corpus.empty()) corpus.emplace_back();
  std::signal(SIGABRT, reportInput);
  for (const std::string& input : corpus) runOne(input);
  std::mt19937_64 rng(seed);
  for (long i = 0; i < runs; ++i) runOne(mutate(rng, corpus));
  std::printf("replayed %zu corpus inputs and %ld mutations (seed %lu)\n", corpus.size(), runs, seed);
  return 0;
}
