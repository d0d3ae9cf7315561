#include "base/json_codec.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "base/catching.h"
#include "base/time_text.h"
#include "testing/status_matchers.h"

namespace rezaza::base {
namespace codec_test {

struct Inner {
  static constexpr std::string_view kJsonTypeName = "test.Inner";
  std::int64_t n = 0;
  std::vector<std::string> tags;
};

struct Outer {
  static constexpr std::string_view kJsonTypeName = "test.Outer";
  std::string name;
  int count = 7;
  bool on = false;
  double ratio = 0;
  std::uint8_t small = 0;
  std::optional<Inner> inner;
  std::vector<Inner> list;
  std::map<std::string, int> counts;
  RawJson raw;
  json::Value any;
  Time at;
  Duration wait{};
};

void DecodeJson(json::ObjectDecoder& d, Inner& v) { d.Field("n", v.n).Field("tags", v.tags); }

void DecodeJson(json::ObjectDecoder& d, Outer& v) {
  d.Field("name", v.name)
      .Field("count", v.count)
      .Field("on", v.on)
      .Field("ratio", v.ratio)
      .Field("small", v.small)
      .Field("inner", v.inner)
      .Field("list", v.list)
      .Field("counts", v.counts)
      .Field("raw", v.raw)
      .Field("any", v.any)
      .Field("at", v.at)
      .Field("wait", v.wait);
}

void to_json(json::Value& j, const Inner& v) {
  j = json::Value::object();
  json::Put(j, "n", v.n);
  json::PutOmitEmpty(j, "tags", v.tags);
}

TEST(JsonDecodeTest, ReadsRecordsWithGoRules) {
  const std::string text = R"({"Name":"ada","count":null,"on":true,"ratio":2,"small":255,"unknown":[1,2],
      "inner":{"n":-3,"tags":["a","b"]},"list":[{"n":1},{"n":2}],"counts":{"b":2,"a":1},
      "raw":  {"k" : 1.0e2},"any":{"z":1,"a":[true]},"at":"2024-03-05T12:38:09.5+05:30","wait":1500000000})";
  RZ_ASSERT_OK_AND_ASSIGN(Outer out, json::DecodeText<Outer>(text, {.raw = {"raw"}}));
  EXPECT_EQ(out.name, "ada");  // matched without regard to case
  EXPECT_EQ(out.count, 7);     // null leaves the value
  EXPECT_TRUE(out.on);
  EXPECT_EQ(out.ratio, 2.0);
  EXPECT_EQ(out.small, 255);
  ASSERT_TRUE(out.inner.has_value());
  EXPECT_EQ(out.inner->n, -3);
  EXPECT_EQ(out.inner->tags, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(out.list.size(), 2u);
  EXPECT_EQ(out.list[1].n, 2);
  EXPECT_EQ(out.counts, (std::map<std::string, int>{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(out.raw.view(), R"({"k" : 1.0e2})");
  EXPECT_EQ(json::Dump(out.any), R"({"z":1,"a":[true]})");
  EXPECT_EQ(FormatStoredTime(out.at), "2024-03-05 12:38:09.5+05:30");
  EXPECT_EQ(out.wait, std::chrono::milliseconds(1500));
}

TEST(JsonDecodeTest, LastMemberMatchingTheKeyWins) {
  RZ_ASSERT_OK_AND_ASSIGN(Outer a, json::DecodeText<Outer>(R"({"name":"exact","NAME":"folded"})"));
  EXPECT_EQ(a.name, "folded");
  RZ_ASSERT_OK_AND_ASSIGN(Outer b, json::DecodeText<Outer>(R"({"NAME":"first","Name":"last"})"));
  EXPECT_EQ(b.name, "last");
}

TEST(JsonDecodeTest, WrongKindsFailWithGoTexts) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {R"({"name":5})", "json: cannot unmarshal number into Go struct field Outer.name of type string"},
      {R"({"on":"yes"})", "json: cannot unmarshal string into Go struct field Outer.on of type bool"},
      {R"({"ratio":[]})", "json: cannot unmarshal array into Go struct field Outer.ratio of type float64"},
      {R"({"count":1.5})", "json: cannot unmarshal number 1.5 into Go struct field Outer.count of type int"},
      {R"({"count":1e2})", "json: cannot unmarshal number 100.0 into Go struct field Outer.count of type int"},
      {R"({"count":3000000000})", "json: cannot unmarshal number 3000000000 into Go struct field Outer.count of type int"},
      {R"({"small":256})", "json: cannot unmarshal number 256 into Go struct field Outer.small of type uint8"},
      {R"({"small":-1})", "json: cannot unmarshal number -1 into Go struct field Outer.small of type uint8"},
      {R"({"inner":[1]})", "json: cannot unmarshal array into Go struct field Outer.inner of type test.Inner"},
      {R"({"inner":{"n":"x"}})", "json: cannot unmarshal string into Go struct field Inner.inner.n of type int64"},
      {R"({"inner":{"tags":"x"}})", "json: cannot unmarshal string into Go struct field Inner.inner.tags of type []string"},
      {R"({"list":[{"n":true}]})", "json: cannot unmarshal bool into Go struct field Inner.list.n of type int64"},
      {R"({"list":{}})", "json: cannot unmarshal object into Go struct field Outer.list of type []test.Inner"},
      {R"({"counts":{"a":"x"}})", "json: cannot unmarshal string into Go struct field Outer.counts of type int"},
      {R"({"counts":[]})", "json: cannot unmarshal array into Go struct field Outer.counts of type map[string]int"},
      {R"({"wait":"5s"})", "json: cannot unmarshal string into Go struct field Outer.wait of type time.Duration"},
      {R"({"at":"yesterday"})", R"(parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse "yesterday" as "2006")"},
      {R"({"at":5})", "Time.UnmarshalJSON: input is not a JSON string"},
      {"[1]", "json: cannot unmarshal array into Go value of type test.Outer"},
      {"{", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    RZ_ASSERT_ERROR_AND_ASSIGN(Error err, json::DecodeText<Outer>(c.in));
    EXPECT_EQ(err.message(), c.want) << c.in;
  }
  // With literal numbers the message shows the number as written.
  RZ_ASSERT_ERROR_AND_ASSIGN(Error lit, json::DecodeText<Outer>(R"({"count":1e2})", {.literal_numbers = true}));
  EXPECT_EQ(lit.message(), "json: cannot unmarshal number 1e2 into Go struct field Outer.count of type int");
  RZ_ASSERT_ERROR_AND_ASSIGN(Error top, json::DecodeText<int>("\"1\""));
  EXPECT_EQ(top.message(), "json: cannot unmarshal string into Go value of type int");
}

TEST(JsonDecodeTest, KeepsReadingAfterAFailureAndReportsTheFirst) {
  Outer out;
  RZ_ASSERT_OK_AND_ASSIGN(json::Value v, json::Parse(R"({"count":"x","name":"ok","on":1})"));
  Status st = json::DecodeTo(v, out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal string into Go struct field Outer.count of type int");
  EXPECT_EQ(out.name, "ok");
  EXPECT_EQ(out.count, 7);
}

TEST(JsonDecodeTest, NullEmptiesListsMapsAndOptionalsOnly) {
  Outer out;
  out.name = "keep";
  out.list = {Inner{}};
  out.counts = {{"a", 1}};
  out.inner = Inner{};
  out.any = 5;
  RZ_ASSERT_OK_AND_ASSIGN(json::Value v,
                          json::Parse(R"({"name":null,"list":null,"counts":null,"inner":null,"any":null})"));
  RZ_ASSERT_OK(json::DecodeTo(v, out));
  EXPECT_EQ(out.name, "keep");
  EXPECT_TRUE(out.list.empty());
  EXPECT_TRUE(out.counts.empty());
  EXPECT_FALSE(out.inner.has_value());
  EXPECT_TRUE(out.any.is_null());
}

TEST(JsonDecodeTest, DecodesIntoMapsThatAlreadyHoldEntries) {
  Outer out;
  out.counts = {{"a", 1}, {"b", 2}};
  RZ_ASSERT_OK_AND_ASSIGN(json::Value v, json::Parse(R"({"counts":{"b":20,"c":30}})"));
  RZ_ASSERT_OK(json::DecodeTo(v, out));
  EXPECT_EQ(out.counts, (std::map<std::string, int>{{"a", 1}, {"b", 20}, {"c", 30}}));
}

TEST(JsonEncodeTest, OmitEmptyFollowsGo) {
  json::Value j = json::Value::object();
  json::PutOmitEmpty(j, "f", false);
  json::PutOmitEmpty(j, "zero", 0);
  json::PutOmitEmpty(j, "fzero", 0.0);
  json::PutOmitEmpty(j, "s", std::string());
  json::PutOmitEmpty(j, "list", std::vector<int>{});
  json::PutOmitEmpty(j, "map", std::map<std::string, int>{});
  json::PutOmitEmpty(j, "opt", std::optional<int>());
  json::PutOmitEmpty(j, "raw", RawJson());
  json::PutOmitEmpty(j, "value", json::Value());
  json::PutOmitEmpty(j, "obj", json::Value::object());
  json::PutOmitEmpty(j, "dur", Duration(0));
  json::PutOmitEmpty(j, "nobytes", json::Value::binary({}));
  EXPECT_EQ(json::Dump(j), "{}");

  json::PutOmitEmpty(j, "t", true);
  json::PutOmitEmpty(j, "opt0", std::optional<int>(0));  // a pointer to zero is not empty
  json::PutOmitEmpty(j, "time", Time());                 // nor is a record or a time
  json::PutOmitEmpty(j, "inner", Inner{});
  json::PutOmitEmpty(j, "dur", std::chrono::seconds(2));
  json::Put(j, "none", std::optional<std::vector<int>>());  // a list never filled
  json::Put(j, "empty", std::vector<int>{});               // a list created empty
  json::PutOmitEmpty(j, "bytes", json::Value::binary({1, 2}));  // Go's []byte, as Base64
  EXPECT_EQ(json::Dump(j), R"({"t":true,"opt0":0,"time":"0001-01-01T00:00:00Z","inner":{"n":0},)"
                           R"("dur":2000000000,"none":null,"empty":[],"bytes":"AQI="})");
}

TEST(JsonEncodeTest, MapsAreWrittenInKeyOrder) {
  std::unordered_map<std::string, int> m{{"b", 2}, {"a", 1}, {"c", 3}, {"B", 0}};
  EXPECT_EQ(json::Dump(json::SortedObject(m)), R"({"B":0,"a":1,"b":2,"c":3})");
  json::Value v = json::Value::object();
  json::Put(v, "m", std::map<std::string, int>{{"z", 1}, {"y", 2}});
  EXPECT_EQ(json::Dump(v), R"({"m":{"y":2,"z":1}})");

  RZ_ASSERT_OK_AND_ASSIGN(json::Value doc, json::Parse(R"({"z":{"b":1,"a":[{"d":1,"c":2}]},"a":0})"));
  json::SortKeysDeep(doc);
  EXPECT_EQ(json::Dump(doc), R"({"a":0,"z":{"a":[{"c":2,"d":1}],"b":1}})");
}

TEST(JsonEncodeTest, TimesAreRFC3339WithFraction) {
  json::Value v = Date(2024, 3, 5, 7, 8, 9, 120'000'000, Location::Fixed(3600));
  EXPECT_EQ(json::Dump(v), R"("2024-03-05T07:08:09.12+01:00")");
}

TEST(CatchingTest, TurnsExceptionsIntoErrors) {
  RZ_ASSERT_OK_AND_ASSIGN(int v, Catching("compute", [] { return 42; }));
  EXPECT_EQ(v, 42);
  RZ_ASSERT_ERROR_AND_ASSIGN(Error err, Catching("parse settings", []() -> int { throw std::runtime_error("boom"); }));
  EXPECT_EQ(err.message(), "parse settings: boom");
  RZ_ASSERT_ERROR_AND_ASSIGN(Error other, Catching("odd", [] { throw 5; }));
  EXPECT_EQ(other.message(), "odd: unknown exception");
  // A throwing library call.
  json::Value empty = json::Value::object();
  RZ_ASSERT_ERROR_AND_ASSIGN(Error lib, Catching("read key", [&] { return empty.at("missing").get<int>(); }));
  EXPECT_TRUE(lib.message().starts_with("read key: ")) << lib.message();
  // void gives a Status; a Result is passed on as it is.
  Status done = Catching("noop", [] {});
  EXPECT_TRUE(done.ok());
  Result<int> inner = Catching("wrapped", []() -> Result<int> { return Error("inner failure"); });
  ASSERT_FALSE(inner.ok());
  EXPECT_EQ(inner.error().message(), "inner failure");
}

}  // namespace codec_test
}  // namespace rezaza::base
