#include "base/json.h"

#include <cmath>
#include <iterator>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/status_matchers.h"

namespace rezaza::base::json {
namespace {

std::string MarshalText(const Value& v, EncodeOptions options = {}) {
  Result<std::string> out = Marshal(v, options);
  return out.ok() ? *out : "error: " + out.error().message();
}

TEST(JsonParseTest, SyntaxErrorsReadAsGoWritesThem) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", R"(invalid character '"' after object key:value pair)"},
      {"[1 2]", "invalid character '2' after array element"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {R"({"a":1}})", "invalid character '}' after top-level value"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nulL", "invalid character 'L' in literal null (expecting 'l')"},
      {"fals", "unexpected end of JSON input"},
      {"\"a\nb\"", R"(invalid character '\n' in string literal)"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {"1e400", "json: cannot unmarshal number 1e400 into Go value of type float64"},
  };
  for (const Case& c : cases) {
    RZ_ASSERT_ERROR_AND_ASSIGN(Error err, Parse(c.in));
    EXPECT_EQ(err.message(), c.want) << c.in;
    if (c.in != "1e400") {
      EXPECT_FALSE(Valid(c.in)) << c.in;
    }
  }
}

TEST(JsonParseTest, NestingIsLimitedToTenThousandLevels) {
  const std::string ok = std::string(10000, '[') + std::string(10000, ']');
  RZ_EXPECT_OK(Parse(ok));
  const std::string deep = std::string(10001, '[') + std::string(10001, ']');
  RZ_ASSERT_ERROR_AND_ASSIGN(Error err, Parse(deep));
  EXPECT_EQ(err.message(), "invalid character '[' exceeded max depth");
}

// The writers hold no native frame per level: the deepest text the reader takes, and a far
// deeper value built in code, are written back whole, mixed arrays and objects included.
TEST(JsonWriteTest, DeepNestingIsWrittenWithoutRecursion) {
  const std::string parsed = std::string(10000, '[') + std::string(10000, ']');
  RZ_ASSERT_OK_AND_ASSIGN(Value v, Parse(parsed));
  RZ_ASSERT_OK_AND_ASSIGN(std::string text, Marshal(v));
  EXPECT_EQ(text, parsed);
  EXPECT_EQ(Dump(v), parsed);

  constexpr int kLevels = 500000;
  Value built = Value::object();
  Value* inner = &built;
  for (int i = 0; i < kLevels; ++i) {
    if (i % 2 == 0) {
      (*inner)["k"] = Value::array();
      inner = &(*inner)["k"];
    } else {
      inner->push_back(1);
      inner->push_back(Value::object());
      inner = &(*inner)[1];
    }
  }
  RZ_ASSERT_OK_AND_ASSIGN(text, Marshal(built));
  EXPECT_EQ(text.substr(0, 17), R"({"k":[1,{"k":[1,{)");
  EXPECT_EQ(text.size(), Dump(built).size());
}

TEST(JsonParseTest, ReadsValuesAsGoDoes) {
  RZ_ASSERT_OK_AND_ASSIGN(Value v, Parse(R"( {"z":1,"a":-2,"f":1.5,"e":1e2,"big":18446744073709551616,
      "tiny":1e-400,"t":true,"n":null,"s":"\u00e9\ud83d\ude00\/\t","arr":[]} )"));
  EXPECT_EQ(v["z"].get<std::uint64_t>(), 1u);
  EXPECT_EQ(v["a"].get<std::int64_t>(), -2);
  EXPECT_TRUE(v["e"].is_number_float());
  EXPECT_EQ(v["e"].get<double>(), 100.0);
  EXPECT_TRUE(v["big"].is_number_float());
  EXPECT_EQ(v["tiny"].get<double>(), 0.0);
  EXPECT_EQ(v["s"].get<std::string>(), "\u00e9\U0001F600/\t");
  // Object members keep their order.
  EXPECT_EQ(MarshalText(v), R"({"z":1,"a":-2,"f":1.5,"e":100,"big":18446744073709552000,"tiny":0,)"
                            R"("t":true,"n":null,"s":"é😀/\t","arr":[]})");
}

TEST(JsonParseTest, BadTextInStringsBecomesReplacementCharacters) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"\"a\xff" "b\"", "a\uFFFDb"},
      {"\"\xe2\x82\"", "\uFFFD\uFFFD"},
      {R"("\ud800")", "\uFFFD"},
      {R"("\ud800\u0041")", "\uFFFDA"},
      {R"("\udc00\ud800")", "\uFFFD\uFFFD"},
      {R"("\ud83d\ude00")", "\U0001F600"},
  };
  for (const Case& c : cases) {
    RZ_ASSERT_OK_AND_ASSIGN(Value v, Parse(c.in));
    EXPECT_EQ(v.get<std::string>(), c.want) << c.in;
  }
}

TEST(JsonParseTest, RepeatedKeyKeepsTheLaterValueAtTheFirstPlace) {
  RZ_ASSERT_OK_AND_ASSIGN(Value v, Parse(R"({"a":1,"b":2,"a":3})"));
  EXPECT_EQ(MarshalText(v), R"({"a":3,"b":2})");
  // The same in an object large enough to be indexed while read.
  std::string big = "{";
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += R"("k3":"again","k39":"last"})";
  RZ_ASSERT_OK_AND_ASSIGN(Value b, Parse(big));
  ASSERT_EQ(b.size(), 40u);
  EXPECT_EQ(b.begin().key(), "k0");
  EXPECT_EQ(b["k3"], "again");
  EXPECT_EQ(std::next(b.begin(), 3).key(), "k3");
  EXPECT_EQ(b["k39"], "last");
}

TEST(JsonMarshalTest, WritesGoFloatForms) {
  struct Case {
    double in;
    std::string_view want;
  };
  const Case cases[] = {
      {1.0, "1"},       {1.5, "1.5"},         {-0.0, "-0"},         {0.1, "0.1"},
      {123456789.0, "123456789"},             {1e20, "100000000000000000000"},
      {1e21, "1e+21"},  {1.5e300, "1.5e+300"}, {1e-6, "0.000001"},   {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},                   {1e-320, "1e-320"},
  };
  for (const Case& c : cases) EXPECT_EQ(MarshalText(Value(c.in)), c.want) << c.want;
}

TEST(JsonMarshalTest, EscapesStringsAsGoDoes) {
  struct Case {
    std::string_view in, html, plain;
  };
  const Case cases[] = {
      {"<a & b>", R"("\u003ca \u0026 b\u003e")", R"("<a & b>")"},
      {"\u2028\u2029", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"q\"b\\s/", R"("q\"b\\s/")", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\"", "\"\\u0000\\u0001\\u001f\x7f\""},
      {"café 😀", "\"café 😀\"", "\"café 😀\""},
      {"a\xff" "b\xc3", R"("a\ufffdb\ufffd")", R"("a\ufffdb\ufffd")"},
  };
  for (const Case& c : cases) {
    const Value v = std::string(c.in);
    EXPECT_EQ(MarshalText(v), c.html);
    EXPECT_EQ(MarshalText(v, {.escape_html = false}), c.plain);
    // Keys are written the same way.
    Value obj = Value::object();
    obj[std::string(c.in)] = 1;
    EXPECT_EQ(MarshalText(obj), "{" + std::string(c.html) + ":1}");
  }
}

// Plain runs are scanned a word at a time: every byte, at every place of the words around
// it, is written as it is written alone.
TEST(JsonMarshalTest, EscapesEveryByteWhereverItStands) {
  for (const bool html : {true, false}) {
    for (int b = 0; b < 256; ++b) {
      const std::string alone = MarshalText(std::string(1, static_cast<char>(b)), {.escape_html = html});
      const std::string_view inner(alone.data() + 1, alone.size() - 2);
      for (std::size_t at = 0; at <= 17; ++at) {
        const std::string in = std::string(at, 'a') + static_cast<char>(b) + std::string(23 - at, 'z');
        const std::string want = "\"" + std::string(at, 'a') + std::string(inner) + std::string(23 - at, 'z') + "\"";
        ASSERT_EQ(MarshalText(in, {.escape_html = html}), want) << "byte " << b << " at " << at << " html " << html;
      }
    }
  }
}

TEST(JsonMarshalTest, RefusesNonFiniteNumbersUnlessDumped) {
  Value v = Value::array({1, std::numeric_limits<double>::quiet_NaN()});
  RZ_ASSERT_ERROR_AND_ASSIGN(Error err, Marshal(v));
  EXPECT_EQ(err.message(), "json: unsupported value: NaN");
  RZ_ASSERT_ERROR_AND_ASSIGN(Error inf, Marshal(Value(std::numeric_limits<double>::infinity())));
  EXPECT_EQ(inf.message(), "json: unsupported value: +Inf");
  EXPECT_EQ(Dump(v), "[1,null]");
}

TEST(JsonMarshalTest, IndentsAsMarshalIndent) {
  RZ_ASSERT_OK_AND_ASSIGN(Value v, Parse(R"({"a":[1,{"k":"x, y: z"}],"b":{},"c":[]})"));
  RZ_ASSERT_OK_AND_ASSIGN(std::string out, Marshal(v, {.indent = "  "}));
  EXPECT_EQ(out,
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"k\": \"x, y: z\"\n"
            "    }\n"
            "  ],\n"
            "  \"b\": {},\n"
            "  \"c\": []\n"
            "}");
  RZ_ASSERT_OK_AND_ASSIGN(std::string compact, Compact(out));
  EXPECT_EQ(compact, R"({"a":[1,{"k":"x, y: z"}],"b":{},"c":[]})");
}

TEST(JsonMarshalTest, CompactKeepsTokensAndChecksSyntax) {
  RZ_ASSERT_OK_AND_ASSIGN(std::string out, Compact(" { \"a b\" : [ 1.0e2 , \"<\\\" x\" ] } "));
  EXPECT_EQ(out, R"({"a b":[1.0e2,"<\" x"]})");
  RZ_ASSERT_OK_AND_ASSIGN(std::string html, Compact(R"(["<&>"])", /*escape_html=*/true));
  EXPECT_EQ(html, R"(["\u003c\u0026\u003e"])");
  RZ_ASSERT_ERROR_AND_ASSIGN(Error err, Compact("[1,"));
  EXPECT_EQ(err.message(), "unexpected end of JSON input");
}

TEST(JsonMarshalTest, WritesOtherBytesAsBase64) {
  Value bytes = Value::binary({'h', 'i', '!'});
  EXPECT_EQ(MarshalText(bytes), R"("aGkh")");
}

}  // namespace
}  // namespace rezaza::base::json
