#include "base/go_format.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace rezaza::base {
namespace {

TEST(QuoteTest, MatchesGoEscapes) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"it's", R"("it's")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00", 1), R"("\x00")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      // Printable non-ASCII stays as it is.
      {"café 日本 😀", "\"café 日本 😀\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is printable
      // Invalid UTF-8: every bad byte as \xNN.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                 // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},           // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},   // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      // Non-printable runes.
      {"\u0085", R"("\u0085")"},        // C1 control
      {"\u00a0", R"("\u00a0")"},        // no-break space
      {"\u200b", R"("\u200b")"},        // zero-width space (format)
      {"\ufeff", R"("\ufeff")"},        // byte-order mark
      {"\u2028", R"("\u2028")"},        // line separator
      {"\ue000", R"("\ue000")"},        // private use
      {"\U000e0001", R"("\U000e0001")"},  // language tag (format)
      {"\U000f0000", R"("\U000f0000")"},  // supplementary private use
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << "input " << ::testing::PrintToString(std::string(c.in));
}

TEST(QuoteTest, TimeTextQuotingWritesNonAsciiBytesAsHex) {
  EXPECT_EQ(QuoteTimeText("1d"), R"("1d")");
  EXPECT_EQ(QuoteTimeText("a\"b\\"), R"("a\"b\\")");
  EXPECT_EQ(QuoteTimeText("é\n"), R"("\xc3\xa9\x0a")");
  EXPECT_EQ(QuoteTimeText("\xff"), R"("\xff")");
}

TEST(FormatFloatTest, ValueFormMatchesGo) {
  struct Case {
    double in;
    std::string_view want;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2, "-2"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {100000, "100000"},
      {123456.7, "123456.7"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {123456789, "1.23456789e+08"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000012345, "1.2345e-05"},
      {-1.5e-7, "-1.5e-07"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFloat(c.in), c.want) << c.want;
}

TEST(FormatFloatTest, FixedAndExponentForms) {
  EXPECT_EQ(FormatFloat(1e6, 'f'), "1000000");
  EXPECT_EQ(FormatFloat(0.00001, 'f'), "0.00001");
  EXPECT_EQ(FormatFloat(1.25e-3, 'f'), "0.00125");
  EXPECT_EQ(FormatFloat(1.5, 'e'), "1.5e+00");
  EXPECT_EQ(FormatFloat(0, 'e'), "0e+00");
  EXPECT_EQ(FormatFloat(1e-100, 'e'), "1e-100");
}

TEST(FormatListTest, PrintsElementsBetweenBrackets) {
  EXPECT_EQ(FormatList(std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(FormatList(std::vector<std::string>{}), "[]");
  EXPECT_EQ(FormatList(std::vector<std::string>{"a b", ""}), "[a b ]");
  EXPECT_EQ(FormatList(std::vector<int>{1, -2}), "[1 -2]");
  EXPECT_EQ(FormatList(std::vector<double>{1.5, 1e6}), "[1.5 1e+06]");
  EXPECT_EQ(FormatList(std::vector<bool>{true, false}), "[true false]");
  EXPECT_EQ(FormatList(std::vector<std::vector<std::string>>{{"a"}, {"b", "c"}}), "[[a] [b c]]");
  EXPECT_EQ(FormatList(std::vector<Error>{Error("boom")}), "[boom]");
  EXPECT_EQ(FormatValue("text"), "text");
  EXPECT_EQ(FormatValue(false), "false");
}

TEST(FormatUtf8Test, DecodesLikeGo) {
  struct Case {
    std::string_view in;
    char32_t rune;
    std::size_t width;
  };
  const Case cases[] = {
      {"", kRuneError, 0},         {"a", 'a', 1},
      {"é", 0xE9, 2},              {"€", 0x20AC, 3},
      {"😀", 0x1F600, 4},          {"\xff", kRuneError, 1},
      {"\xe2\x82", kRuneError, 1}, {"\xed\xbf\xbf", kRuneError, 1},
      {"\xf0\x8f\xbf\xbf", kRuneError, 1},
  };
  for (const Case& c : cases) {
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << ::testing::PrintToString(std::string(c.in));
    EXPECT_EQ(d.width, c.width) << ::testing::PrintToString(std::string(c.in));
  }
  EXPECT_TRUE(ValidUTF8("café 😀"));
  EXPECT_FALSE(ValidUTF8("caf\xe9"));
}

// ASCII is checked eight bytes at a time: a sequence must be judged the same at every
// place of the words around it, at the end of the text and cut by it.
TEST(FormatUtf8Test, ValidUTF8JudgesASequenceAtEveryPlace) {
  struct Case {
    std::string_view seq;
    bool valid;
  };
  const Case cases[] = {
      {"\xc3\xa9", true},          {"\xf0\x9f\x98\x80", true}, {"\xe9", false},
      {"\xe2\x82", false},         {"\xc0\xaf", false},         {"\xed\xa0\x80", false},
      {"\x80", false},              {"\xff", false},
  };
  for (const Case& c : cases) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{9}}) {
        const std::string text = std::string(before, 'a') + std::string(c.seq) + std::string(after, 'b');
        EXPECT_EQ(ValidUTF8(text), c.valid) << ::testing::PrintToString(text);
      }
    }
  }
  EXPECT_TRUE(ValidUTF8(std::string(64, 'x')));
}

}  // namespace
}  // namespace rezaza::base
