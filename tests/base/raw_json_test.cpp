#include "base/raw_json.h"

#include <string>

#include <gtest/gtest.h>

#include "base/json_codec.h"
#include "testing/status_matchers.h"

namespace rezaza::base {
namespace {

TEST(RawJsonTest, KeepsMemberBytesExactlyAndReEmitsThem) {
  const std::string line =
      "{\"type\":\"user\",\"content\": [ 1.0e2 , -0 , \"\\u00e9\\/<b>\" ,{ \"k\" :\ttrue } ] ,\"n\":1E+2}";
  RZ_ASSERT_OK_AND_ASSIGN(json::Value v, json::Parse(line, {.raw = {"content"}}));
  ASSERT_TRUE(json::IsRaw(v["content"]));
  EXPECT_EQ(json::MarkerBytes(v["content"]), "[ 1.0e2 , -0 , \"\\u00e9\\/<b>\" ,{ \"k\" :\ttrue } ]");
  // On output only the white space between tokens goes, as Go's encoder compacts a
  // RawMessage; number forms and escapes stay as received.
  RZ_ASSERT_OK_AND_ASSIGN(std::string plain, json::Marshal(v, {.escape_html = false}));
  EXPECT_EQ(plain, R"({"type":"user","content":[1.0e2,-0,"\u00e9\/<b>",{"k":true}],"n":100})");
  RZ_ASSERT_OK_AND_ASSIGN(std::string html, json::Marshal(v));
  EXPECT_EQ(html, R"({"type":"user","content":[1.0e2,-0,"\u00e9\/\u003cb\u003e",{"k":true}],"n":100})");
  // Decoding the member gives the exact bytes.
  RZ_ASSERT_OK_AND_ASSIGN(RawJson raw, json::Decode<RawJson>(v["content"]));
  EXPECT_EQ(raw.view(), json::MarkerBytes(v["content"]));
}

TEST(RawJsonTest, PathsSelectNestedMembersAndElements) {
  const std::string text = R"({"message":{"a": {"x" : 1},"b":[ ]},"items":[ 1 , {"y":2} ],"content":"top"})";
  RZ_ASSERT_OK_AND_ASSIGN(json::Value v, json::Parse(text, {.raw = {"message/*", "items/1"}}));
  EXPECT_TRUE(v["message"].is_object());
  EXPECT_EQ(json::MarkerBytes(v["message"]["a"]), R"({"x" : 1})");
  EXPECT_EQ(json::MarkerBytes(v["message"]["b"]), "[ ]");
  EXPECT_TRUE(v["items"][0].is_number());
  EXPECT_EQ(json::MarkerBytes(v["items"][1]), R"({"y":2})");
  EXPECT_TRUE(v["content"].is_string());
}

TEST(RawJsonTest, LiteralNumbersAreWrittenAsRead) {
  RZ_ASSERT_OK_AND_ASSIGN(json::Value v, json::Parse("[1.0e2, 100, -0, 1E+2, 0.10]", {.literal_numbers = true}));
  RZ_ASSERT_OK_AND_ASSIGN(std::string out, json::Marshal(v));
  EXPECT_EQ(out, "[1.0e2,100,-0,1E+2,0.10]");
}

TEST(RawJsonTest, FromTextValidatesAndTrimsSurroundingSpace) {
  RZ_ASSERT_OK_AND_ASSIGN(RawJson raw, RawJson::FromText("  {\"a\" : 1}\n"));
  EXPECT_EQ(raw.view(), "{\"a\" : 1}");
  RZ_ASSERT_OK_AND_ASSIGN(json::Value parsed, raw.Parse());
  EXPECT_EQ(parsed["a"].get<int>(), 1);
  RZ_ASSERT_ERROR_AND_ASSIGN(Error err, RawJson::FromText("{"));
  EXPECT_EQ(err.message(), "unexpected end of JSON input");
}

TEST(RawJsonTest, EmptyIsNullOrOmittedAndInvalidBytesFailToEncode) {
  json::Value obj = json::Value::object();
  json::Put(obj, "empty", RawJson());
  json::PutOmitEmpty(obj, "omitted", RawJson());
  json::PutOmitEmpty(obj, "null", RawJson("null"));
  EXPECT_EQ(json::Dump(obj), R"({"empty":null,"null":null})");

  json::Value bad = json::Value::object();
  json::Put(bad, "raw", RawJson("{bad"));
  RZ_ASSERT_ERROR_AND_ASSIGN(Error err, json::Marshal(bad));
  EXPECT_EQ(err.message(),
            "json: error calling MarshalJSON for type json.RawMessage: invalid character 'b' looking for "
            "beginning of object key string");
  EXPECT_EQ(json::Dump(bad), R"({"raw":null})");
}

TEST(RawJsonTest, ValueWithoutRawBytesGivesItsCompactText) {
  RZ_ASSERT_OK_AND_ASSIGN(json::Value v, json::Parse(R"({"x": [1, "<a>"], "n": null})"));
  RZ_ASSERT_OK_AND_ASSIGN(RawJson raw, json::Decode<RawJson>(v["x"]));
  EXPECT_EQ(raw.view(), R"([1,"<a>"])");
  RZ_ASSERT_OK_AND_ASSIGN(RawJson null_raw, json::Decode<RawJson>(v["n"]));
  EXPECT_EQ(null_raw.view(), "null");
}

}  // namespace
}  // namespace rezaza::base
