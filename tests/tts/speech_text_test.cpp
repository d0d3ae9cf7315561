// The text a speech engine gets (markdown stripped, the byte cap) and the WAV writer.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tts/markdown.h"
#include "tts/wav.h"

namespace rezaza::tts {
namespace {

std::uint32_t le32(const std::string& b, std::size_t at) {
  return static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8 |
         static_cast<std::uint8_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 3])) << 24;
}
std::int16_t le16(const std::string& b, std::size_t at) {
  return static_cast<std::int16_t>(static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8);
}

TEST(SpeechTextTest, MarkdownBecomesSpeakableText) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"**a** _b_", "a  b"},  // the marks vanish; each single underscore is a blank
      {"**a** __b__", "a b"},  // "__" goes before the single underscores are looked at
      {"snake_case and *em*", "snake case and em"},
      {"before\n```\ncode\n```\nafter", "before. after"},
      {"before ```open\nnever closed", "before"},  // an unclosed fence cuts the text
      {"```\nonly code\n```", ""},
      {"# Title\n\n---\nBody", "Title. Body"},
      {"  ## spaced heading  \n   line two  ", "spaced heading. line two"},
      {"use `ls -la` here", "use ls -la here"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(StripMarkdownForTTS(in), out) << in;
}

TEST(SpeechTextTest, ManyBacktickRunsStripInOnePass) {
  std::string text;
  for (int i = 0; i < 10000; ++i) text += "x```";
  // 10,000 runs make 5,000 fences, each dropping the "x" inside it.
  EXPECT_EQ(StripMarkdownForTTS(text), std::string(5000, 'x'));
}

TEST(SpeechTextTest, TheCapKeepsWholeCharacters) {
  const std::string exact(2000, 'a');
  EXPECT_EQ(CapSpokenText(exact), exact);
  EXPECT_EQ(CapSpokenText(exact + "b").size(), 2000u);
  // "é" is two bytes: at bytes 1999 and 2000 it spans the limit and is dropped whole.
  const std::string spanning = std::string(1999, 'a') + "\xc3\xa9" + "tail";
  EXPECT_EQ(CapSpokenText(spanning), std::string(1999, 'a'));
}

TEST(SpeechTextTest, SamplesBecomeSixteenBitPCM) {
  const std::vector<float> samples = {1.5f, -1.5f, 0.5f, 1.0f, -1.0f};
  const std::string wav = SamplesToWAV(samples, 24000);
  ASSERT_EQ(wav.size(), 44u + 10u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(le32(wav, 4), 36u + 10u);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(le32(wav, 16), 16u);
  EXPECT_EQ(le16(wav, 20), 1);
  EXPECT_EQ(le16(wav, 22), 1);
  EXPECT_EQ(le32(wav, 24), 24000u);
  EXPECT_EQ(le32(wav, 28), 48000u);
  EXPECT_EQ(le16(wav, 32), 2);
  EXPECT_EQ(le16(wav, 34), 16);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(le32(wav, 40), 10u);
  const std::vector<std::int16_t> want = {32767, -32768, 16383, 32767, -32767};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(le16(wav, 44 + 2 * i), want[i]) << i;
  EXPECT_TRUE(LooksLikeWAV(wav));
  EXPECT_FALSE(LooksLikeWAV("RIFF0000AVI LIST"));
}

}  // namespace
}  // namespace rezaza::tts
