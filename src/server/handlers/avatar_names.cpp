#include "server/handlers/avatar_names.h"

#include <array>
#include <cstdint>
#include <vector>

#include "base/utf8.h"

namespace rezaza::server::handlers {
namespace {

constexpr std::array<std::string_view, 45> kAdjectives = {
    "Brave", "Cosmic", "Dreamy", "Electric", "Fierce", "Gentle", "Harmonic", "Icy", "Jazzy",
    "Keen", "Lucky", "Mystic", "Noble", "Orbital", "Pixel", "Quirky", "Radiant", "Shadow",
    "Turbo", "Ultra", "Vivid", "Wild", "Zen", "Astral", "Blazing", "Crystal", "Dusk", "Echo",
    "Frosty", "Golden", "Hyper", "Iron", "Jade", "Kinetic", "Lunar", "Magma", "Neon", "Onyx",
    "Prism", "Quantum", "Ruby", "Silver", "Thunder", "Velvet", "Whisper"};

constexpr std::array<std::string_view, 12> kNouns = {"Phoenix", "Wanderer", "Sprite",   "Guardian",
                                                     "Voyager", "Dreamer",  "Explorer", "Seeker",
                                                     "Maverick", "Pioneer", "Drifter",  "Sage"};

constexpr std::array<std::string_view, 19> kLeadingFillers = {
    "a cute ", "a ", "an ", "the ", "create ", "generate ", "make ", "draw ", "design ", "pixel art ",
    "cute ", "cool ", "beautiful ", "realistic ", "cartoon ", "anime ", "3d ", "2d ", "fantasy "};

constexpr std::array<std::string_view, 9> kTrailingFillers = {" character", " avatar", " portrait", " icon", " art",
                                                              " style", " design", " image", " picture"};

constexpr std::size_t kLongFirstWord = 6;    // bytes: a first word this long stands alone
constexpr std::size_t kMaxSubjectBytes = 25;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string capitalise(std::string_view word) {
  std::string out(word);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// Entry `(hash + step * position) mod size`, never negative: the sum wraps in 64 bits and a
// hash of the lowest value stays negative after negation, so the remainder is folded back.
std::size_t pick(std::int64_t hash, std::int64_t step, int position, std::size_t size) {
  const auto sum = static_cast<std::int64_t>(static_cast<std::uint64_t>(hash) +
                                             static_cast<std::uint64_t>(step * position));
  const std::int64_t n = static_cast<std::int64_t>(size);
  return static_cast<std::size_t>(((sum % n) + n) % n);
}

}  // namespace

std::string extractSubject(std::string_view prompt) {
  std::size_t begin = 0, end = prompt.size();
  while (begin < end && isSpace(prompt[begin])) ++begin;
  while (end > begin && isSpace(prompt[end - 1])) --end;
  std::string text(prompt.substr(begin, end - begin));
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view rest = text;
  for (std::string_view filler : kLeadingFillers) {
    if (rest.starts_with(filler)) {
      rest.remove_prefix(filler.size());
      break;
    }
  }
  for (std::string_view filler : kTrailingFillers) {
    if (rest.ends_with(filler)) rest.remove_suffix(filler.size());
  }
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < rest.size() && words.size() < 2;) {
    while (i < rest.size() && isSpace(rest[i])) ++i;
    const std::size_t start = i;
    while (i < rest.size() && !isSpace(rest[i])) ++i;
    if (i > start) words.push_back(rest.substr(start, i - start));
  }
  if (words.empty()) return "";
  std::string subject = capitalise(words[0]);
  if (words.size() >= 2 && words[0].size() < kLongFirstWord) subject += " " + capitalise(words[1]);
  if (subject.size() > kMaxSubjectBytes) subject = capitalise(words[0]);
  return subject;
}

std::string generateAvatarName(std::string_view prompt, int position) {
  std::uint64_t wrapped = 0;
  for (std::string_view rest = prompt; !rest.empty();) {
    const base::DecodedRune r = base::DecodeRune(rest);
    wrapped = wrapped * 31 + static_cast<std::uint64_t>(r.rune);
    rest.remove_prefix(r.width);
  }
  auto hash = static_cast<std::int64_t>(wrapped);
  if (hash < 0) hash = static_cast<std::int64_t>(std::uint64_t{0} - wrapped);
  const std::string adjective(kAdjectives[pick(hash, 7, position, kAdjectives.size())]);
  const std::string subject = extractSubject(prompt);
  if (!subject.empty()) return adjective + " " + subject;
  return adjective + " " + std::string(kNouns[pick(hash, 13, position, kNouns.size())]);
}

}  // namespace rezaza::server::handlers
