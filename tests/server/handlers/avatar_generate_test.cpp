// Avatar names, image generation through the inference router, and saving generated images.
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "avatar_fixture.h"
#include "base/base64.h"
#include "server/handlers/avatar_names.h"

namespace rezaza::server::handlers {
namespace {

using testing_avatars::AvatarAPITest;
using testing_avatars::AvatarReply;
using testing_avatars::InferenceStandIn;
using testing_avatars::json;
using testing_avatars::MakePNG;

constexpr std::string_view kGenBase =
    "avatar portrait, cat, clean background, centered face, high quality, digital art";

TEST(AvatarNamesTest, NamesFollowThePromptAndPosition) {
  struct Case {
    std::string_view prompt;
    int position;
    std::string_view want;
  };
  // The wanted adjectives fit the index (hash + 7 × position) mod 45 into the list of the 64-bit
  // test below, with the hash taken in base 31. "cat" hashes to 98262, and 98262 mod 45 = 27 is
  // "Echo". Positions 1 and 2 give 34 and 41, and position 3 gives 48 mod 45 = 3, "Electric". An
  // empty prompt hashes to 0 and has no subject, so the second word also comes from a list.
  for (auto [prompt, position, want] :
       {Case{"cat", 0, "Echo Cat"}, Case{"cat", 1, "Lunar Cat"}, Case{"cat", 2, "Silver Cat"},
        Case{"cat", 3, "Electric Cat"}, Case{"", 0, "Brave Phoenix"}, Case{"", 1, "Icy Wanderer"},
        Case{"", 2, "Pixel Sprite"}, Case{"", 3, "Wild Guardian"}}) {
    EXPECT_EQ(generateAvatarName(prompt, position), want) << prompt << " at " << position;
  }
  // The subject follows the adjective.
  EXPECT_TRUE(generateAvatarName("A cute robot cat", 0).ends_with(" Robot Cat"));
}

TEST(AvatarNamesTest, SubjectDropsFillerWords) {
  struct Case {
    std::string_view prompt, want;
  };
  // Leading articles and filler words go, surrounding blanks are trimmed and the words left are
  // capitalised. Less obvious results are fixed here too: a closing "a" stays as "A", the part
  // from "with" on is dropped, and so is a very long second word. A prompt of blanks gives an
  // empty subject.
  for (auto [prompt, want] : {Case{"A cute robot cat", "Robot Cat"}, Case{"an astronaut avatar", "Astronaut"},
                              Case{"  The Dragon  ", "Dragon"}, Case{"   ", ""}, Case{"draw a", "A"},
                              Case{"cute cartoon owl character portrait", "Cartoon"},
                              Case{"owl portrait character", "Owl"},
                              Case{"wizard with a hat", "Wizard"},
                              Case{"cat supercalifragilisticexpialidocious", "Cat"}}) {
    EXPECT_EQ(extractSubject(prompt), want) << prompt;
  }
}

// Digits of `value` in base 31 as code points 0..30: a prompt whose hash is exactly `value`.
std::string promptHashingTo(std::uint64_t value) {
  std::string digits;
  do {
    // The lowest digit is found first and pushed to the front, because the hash reads the highest
    // digit first. For 32 this gives the digits 1 and 1, and 1 × 31 + 1 = 32.
    digits.insert(digits.begin(), static_cast<char>(value % 31));
    value /= 31;
  } while (value != 0);
  return digits;
}

TEST(AvatarNamesTest, HashesAtThe64BitLimitStillPickAName) {
  // The order matters to the index worked out above, but this test only asks whether the chosen
  // word is in the list.
  const std::vector<std::string> adjectives = {"Brave", "Cosmic", "Dreamy", "Electric", "Fierce", "Gentle", "Harmonic",
                                               "Icy", "Jazzy", "Keen", "Lucky", "Mystic", "Noble", "Orbital", "Pixel",
                                               "Quirky", "Radiant", "Shadow", "Turbo", "Ultra", "Vivid", "Wild", "Zen",
                                               "Astral", "Blazing", "Crystal", "Dusk", "Echo", "Frosty", "Golden",
                                               "Hyper", "Iron", "Jade", "Kinetic", "Lunar", "Magma", "Neon", "Onyx",
                                               "Prism", "Quantum", "Ruby", "Silver", "Thunder", "Velvet", "Whisper"};
  // The largest hash overflows once the position is added; the lowest stays negative when negated.
  for (std::uint64_t hash : {std::uint64_t{0x7FFFFFFFFFFFFFFF} - 3, std::uint64_t{1} << 63}) {
    const std::string prompt = promptHashingTo(hash);
    // Position 0 leaves 2^63 - 4 in range. Position 1 adds 7 and would reach 2^63 + 3, past the
    // signed maximum of 2^63 - 1, and a negative index must not follow from it.
    for (int position = 0; position < 4; ++position) {
      const std::string name = generateAvatarName(prompt, position);
      const std::string first = name.substr(0, name.find(' '));
      EXPECT_NE(std::find(adjectives.begin(), adjectives.end(), first), adjectives.end()) << position;
    }
  }
}

// Adds nothing to the fixture and serves to group the generation tests under their own name.
class AvatarGenerateTest : public AvatarAPITest {};

TEST_F(AvatarGenerateTest, CountChoosesHowManyImagesAndTheirVariations) {
  // The key must be sealed with the same key bytes the handler opens it with, or the router would
  // see a wrong token.
  RZ_ASSERT_OK_AND_ASSIGN(std::string sealed, connectors::Encrypt(testing_avatars::kHFToken, testing_avatars::kConnectorKeyBytes));
  Connect(sealed);
  struct Case {
    std::string count;  // JSON text of the member; empty: absent
    std::size_t calls;
  };
  std::size_t seen = 0;
  // Counts of 0, 5 and -1 and a missing count all fall back to four images, and 2 is taken as it
  // stands.
  for (const Case& c : {Case{"0", 4}, Case{"5", 4}, Case{"-1", 4}, Case{"", 4}, Case{"2", 2}}) {
    const std::string body = c.count.empty() ? R"({"prompt":"cat"})" : R"({"prompt":"cat","count":)" + c.count + "}";
    AvatarReply r = Do("POST", "/api/avatars/generate-ai", body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json_body["count"], c.calls) << c.count;
    EXPECT_EQ(r.json_body["images"].size(), c.calls) << c.count;
    EXPECT_EQ(r.json_body["prompt"], "cat");
    EXPECT_EQ(r.json_body["images"][0]["mimeType"], "image/png");
    RZ_ASSERT_OK_AND_ASSIGN(std::string image, base::Base64Decode(r.json_body["images"][0]["data"].get<std::string>()));
    EXPECT_EQ(image, MakePNG(8, 8));
    auto calls = inference_.calls();
    ASSERT_EQ(calls.size(), seen + c.calls) << c.count;
    // The sealed key went out opened, in the documented headers and body.
    EXPECT_EQ(calls[seen].authorization, "Bearer hf_test_token_123");
    EXPECT_EQ(calls[seen].content_type, "application/json");
    // The first image uses the base prompt without a variation. The raw text is compared,
    // including the blank after the colon, while the later bodies are parsed.
    EXPECT_EQ(calls[seen].body, "{\"inputs\": \"" + std::string(kGenBase) + "\"}");
    EXPECT_EQ(json::parse(calls[seen + 1].body)["inputs"], std::string(kGenBase) + ", vibrant colors, detailed");
    seen = calls.size();
  }
  // These are the third and fourth calls of the first round, which made four.
  EXPECT_EQ(json::parse(inference_.calls()[2].body)["inputs"], std::string(kGenBase) + ", soft lighting, artistic style");
  EXPECT_EQ(json::parse(inference_.calls()[3].body)["inputs"],
            std::string(kGenBase) + ", bold style, creative interpretation");
}

TEST_F(AvatarGenerateTest, PromptsWithControlAndWideCharactersSendValidJSON) {
  Connect(std::string(testing_avatars::kHFToken));  // stored in the clear: used as it stands
  // Bell, escape, quote and backslash are not allowed unescaped inside a JSON string, and the
  // emoji takes four bytes in UTF-8. Put into the body as they are, the first four would break it.
  const std::string prompt = "bell\a esc\x1b smile\xF0\x9F\x98\x80 \"q\" \\";
  AvatarReply r = Do("POST", "/api/avatars/generate-ai", json{{"prompt", prompt}, {"count", 1}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  auto calls = inference_.calls();
  ASSERT_EQ(calls.size(), 1u);
  // Parsing without exceptions lets the next check print the bad body instead of ending the test
  // with a throw.
  json sent = json::parse(calls[0].body, nullptr, false);
  ASSERT_FALSE(sent.is_discarded()) << calls[0].body;
  EXPECT_EQ(sent["inputs"], "avatar portrait, " + prompt + ", clean background, centered face, high quality, digital art");
}

TEST_F(AvatarGenerateTest, MissingConnectionOrKeyAnswers400) {
  AvatarReply none = Do("POST", "/api/avatars/generate-ai", R"({"prompt":"cat"})");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.json_body["error"], "Hugging Face connector not configured");
  EXPECT_EQ(none.json_body["details"],
            "Please connect your Hugging Face account in the Connectors page to use AI avatar generation.");
  // A connection with no key and one with an empty key get the same answer, which differs from the
  // one for a missing connection and carries no details.
  for (std::optional<std::string> key : {std::optional<std::string>(), std::optional<std::string>("")}) {
    Connect(key);
    AvatarReply r = Do("POST", "/api/avatars/generate-ai", R"({"prompt":"cat"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json_body, (json{{"error", "No API key stored for Hugging Face connector"}}));
  }
  for (std::string body : {R"({"count":2})", R"({"prompt":""})", "not json", R"({"prompt":"cat","count":"2"})"}) {
    EXPECT_EQ(Do("POST", "/api/avatars/generate-ai", body).status, 400) << body;
  }
  // The prompt alone is 1 MiB, so the body is larger still. Either status will do, as it depends
  // on which layer turns the request down.
  AvatarReply huge = Do("POST", "/api/avatars/generate-ai", json{{"prompt", std::string(1 << 20, 'x')}}.dump());
  EXPECT_TRUE(huge.status == 400 || huge.status == 413) << huge.status;
  // None of the requests in this test may reach the router.
  EXPECT_TRUE(inference_.calls().empty());
}

TEST_F(AvatarGenerateTest, FailuresOfTheRouterFailTheFirstImageOrShortenTheAnswer) {
  Connect(std::string(testing_avatars::kHFToken));
  const InferenceStandIn::Answer busy{.status = 503, .body = "model is loading", .type = "text/plain"};
  // A 200 status is not enough: a sign-in page sent as HTML must not pass for an image.
  const InferenceStandIn::Answer page{.status = 200, .body = "<html><body>sign in</body></html>", .type = "text/html"};
  const InferenceStandIn::Answer png{.body = MakePNG(8, 8)};
  struct Case {
    std::vector<InferenceStandIn::Answer> script;
    int status;
    std::size_t count;
  };
  // An answer past the image cap is cut off and fails that image.
  const InferenceStandIn::Answer huge{.body = std::string((std::size_t{10} << 20) + 1, 'x')};
  for (const Case& c : {Case{{busy}, 500, 0}, Case{{page}, 500, 0}, Case{{huge}, 500, 0}, Case{{png, png, busy}, 200, 2},
                        Case{{png, page}, 200, 1}}) {
    // Setting a script replaces the old one, so answers left over from one case cannot leak into
    // the next.
    inference_.Script(c.script);
    AvatarReply r = Do("POST", "/api/avatars/generate-ai", R"({"prompt":"cat"})");
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status == 500) {
      EXPECT_EQ(r.json_body["error"], "Failed to generate avatar image");
      continue;
    }
    EXPECT_EQ(r.json_body["count"], c.count);
    EXPECT_EQ(r.json_body["images"].size(), c.count);
  }
  inference_.Script({busy});
  AvatarReply r = Do("POST", "/api/avatars/generate-ai", R"({"prompt":"cat"})");
  // The router's status and body text are passed on in the details, while the error stays general.
  EXPECT_EQ(r.json_body["details"], "HF API returned status 503: model is loading");
}

TEST_F(AvatarGenerateTest, AWrongKeyIsRefusedByTheRouter) {
  // The token is sealed with the right key bytes, so it opens properly and it is the router that
  // refuses it.
  RZ_ASSERT_OK_AND_ASSIGN(std::string sealed, connectors::Encrypt("other-token", testing_avatars::kConnectorKeyBytes));
  Connect(sealed);
  AvatarReply r = Do("POST", "/api/avatars/generate-ai", R"({"prompt":"cat","count":1})");
  // The router's 401 reaches the client as a 500. Passed on as it is, it would look like a failed
  // sign-in to this server.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json_body["details"], "HF API returned status 401: bad token");
}

class AvatarSaveTest : public AvatarAPITest {
 protected:
  AvatarReply Save(json body) { return Do("POST", "/api/avatars/save-ai-generated", body.dump()); }
  // The valid image for the save tests, 8 by 8 pixels, as the base64 text a client would send.
  static std::string PNG64() { return base::Base64Encode(MakePNG(8, 8)); }
};

TEST_F(AvatarSaveTest, ATakenThemeNameGetsTheDatedNameOnce) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 2026-03-07 09:05:30 UTC.
  now_ = std::chrono::system_clock::from_time_t(1772874330);
  const json body = {{"images", {PNG64()}}, {"prompt", "cat"}};
  // The clock is set after the fixture's setup, so the handler has to read it at the time of the
  // request for the dated name to come out right.
  AvatarReply first = Save(body);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json_body["theme"]["name"], "AI Generated");
  EXPECT_EQ(first.json_body["theme"]["description"], "AI-generated avatars from prompt: cat");
  AvatarReply second = Save(body);
  ASSERT_EQ(second.status, 200) << second.body;
  // The date is in local time, which is why the time zone is fixed above. The day has no leading
  // zero and the seconds are left out.
  EXPECT_EQ(second.json_body["theme"]["name"], "AI Generated (Mar 7 09:05)");
  AvatarReply third = Save(body);
  // The clock stands still, so the dated name is taken as well. There is no further fallback, and
  // the save fails.
  EXPECT_EQ(third.status, 500);
  EXPECT_EQ(third.json_body, (json{{"error", "Failed to create avatar theme"}}));
  ::unsetenv("TZ");
  ::tzset();
}

TEST_F(AvatarSaveTest, SavedImagesBecomeAvatarsInPositionOrder) {
  AvatarReply r = Save({{"theme_name", "Robots"}, {"images", {PNG64(), PNG64()}}, {"names", {"Bolt", ""}}, {"prompt", "cat"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body["success"], true);
  ASSERT_EQ(r.json_body["count"], 2);
  const json& avatars = r.json_body["avatars"];
  EXPECT_EQ(avatars[0]["name"], "Bolt");
  // The empty name is filled in from the prompt and the image's position: "cat" at position 1, as
  // in the table of names above.
  EXPECT_EQ(avatars[1]["name"], "Lunar Cat");
  EXPECT_EQ(avatars[0]["type"], "ai_generated");
  // A new theme is represented by its first saved avatar.
  EXPECT_EQ(r.json_body["theme"]["representative_avatar_id"], avatars[0]["id"]);
  EXPECT_EQ(r.json_body["theme"]["avatar_count"], 2);
  for (const json& a : avatars) {
    const std::string path = a["image_path"];
    EXPECT_TRUE(path.starts_with("ai-generated/ai_avatar_") && path.ends_with(".png")) << path;
    struct stat st {};
    ASSERT_EQ(::stat((AvatarsDir() / path).c_str(), &st), 0) << path;
    // The mask strips the file type bits and leaves the permissions: the owner may write, everyone
    // may read.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
  EXPECT_TRUE(avatars[0]["image_path"].get<std::string>().ends_with("_0.png"));
  EXPECT_TRUE(avatars[1]["image_path"].get<std::string>().ends_with("_1.png"));
  struct stat dir {};
  ASSERT_EQ(::stat((AvatarsDir() / "ai-generated").c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0755u);
}

TEST_F(AvatarSaveTest, TheRepresentativeIsKeptOrSetAndBuiltInThemesAccepted) {
  const std::int64_t neon = BuiltinThemeID("Neon Cats");
  AvatarReply into_builtin = Save({{"theme_id", neon}, {"theme_name", "ignored"}, {"images", {PNG64()}}});
  ASSERT_EQ(into_builtin.status, 200) << into_builtin.body;
  // The theme id takes precedence over the name sent with it, so no theme called "ignored" is
  // created.
  EXPECT_EQ(into_builtin.json_body["theme"]["id"], neon);
  // The count includes the image just added, so the theme held 12 before.
  EXPECT_EQ(into_builtin.json_body["theme"]["avatar_count"], 13);
  EXPECT_FALSE(ThemeNamed("ignored").has_value());

  AvatarReply made = Save({{"theme_name", "Mine"}, {"images", {PNG64()}}});
  ASSERT_EQ(made.status, 200) << made.body;
  const json rep = made.json_body["theme"]["representative_avatar_id"];
  AvatarReply more = Save({{"theme_id", made.json_body["theme"]["id"]}, {"images", {PNG64()}}, {"names", {"Second"}}});
  ASSERT_EQ(more.status, 200) << more.body;
  // A theme that already has a representative keeps it when more images arrive.
  EXPECT_EQ(more.json_body["theme"]["representative_avatar_id"], rep);
  EXPECT_EQ(more.json_body["theme"]["avatar_count"], 2);

  AvatarReply missing = Save({{"theme_id", 987654}, {"images", {PNG64()}}});
  // An unknown id is an error and does not lead to a new theme.
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json_body, (json{{"error", "Theme not found"}}));
}

TEST_F(AvatarSaveTest, OnlyRealImagesAreStored) {
  struct Case {
    std::string name, image;  // image: the base64 text sent
  };
  const std::string png = MakePNG(8, 8);
  // The cases fail at different depths: the base64 text, the kind of file, and the image itself.
  // Twenty bytes of a PNG cover the signature and the header only up to the width. The 5000 by 1
  // image is a real PNG and is refused for its size. The last two begin like a JPEG and a RIFF
  // container but hold no picture.
  for (const Case& c : {Case{"not base64", "!!!not base64!!!"}, Case{"bad padding", PNG64() + "="},
                        Case{"html page", base::Base64Encode("<html><body>hello</body></html>")},
                        Case{"truncated png", base::Base64Encode(png.substr(0, 20))},
                        Case{"too wide", base::Base64Encode(MakePNG(5000, 1))},
                        Case{"fake jpeg", base::Base64Encode("\xFF\xD8\xFF garbage")},
                        Case{"fake webp", base::Base64Encode("RIFF1234WAVEfmt ")}}) {
    AvatarReply r = Save({{"theme_name", "Only " + c.name}, {"images", {c.image}}});
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    EXPECT_EQ(r.json_body["error"], "no image could be saved") << c.name;
    ASSERT_EQ(r.json_body["details"].size(), 1u) << c.name;
    EXPECT_TRUE(r.json_body["details"][0].get<std::string>().starts_with("image 0: ")) << c.name;
    // The theme must not be created before an image has proved good, or a refused request would
    // leave an empty theme behind.
    EXPECT_FALSE(ThemeNamed("Only " + c.name).has_value()) << c.name;
  }
  EXPECT_TRUE(GeneratedFiles().empty());

  // Line breaks inside base64 are skipped; a good image next to a bad one is stored alone.
  std::string wrapped = PNG64();
  wrapped.insert(10, "\r\n");
  AvatarReply mixed = Save({{"theme_name", "Mixed"}, {"images", {"%%%", wrapped}}});
  ASSERT_EQ(mixed.status, 200) << mixed.body;
  EXPECT_EQ(mixed.json_body["count"], 1);
  // The file name keeps the position in the request, 1, although the image before it was refused.
  EXPECT_TRUE(mixed.json_body["avatars"][0]["image_path"].get<std::string>().ends_with("_1.png"));
}

TEST_F(AvatarSaveTest, BoundsOnTheRequestAnswer400BeforeAnythingIsWritten) {
  struct Case {
    std::string name;
    json body;
  };
  // Apart from "AAAA", which is valid base64 but no image, the cases send good PNGs, so it is the
  // number of images or the 512 KiB text that gets refused.
  for (const Case& c : {Case{"no images", {{"images", json::array()}}},
                        Case{"a thousand images", {{"images", std::vector<std::string>(1000, "AAAA")}}},
                        Case{"17 images", {{"images", std::vector<std::string>(17, PNG64())}}},
                        Case{"huge name", {{"images", {PNG64()}}, {"names", {std::string(1 << 19, 'n')}}}},
                        Case{"huge prompt", {{"images", {PNG64()}}, {"prompt", std::string(1 << 19, 'p')}}},
                        Case{"images not a list", {{"images", "AAAA"}}}}) {
    AvatarReply r = Save(c.body);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
  }
  EXPECT_TRUE(GeneratedFiles().empty());
  // No case names a theme, so a request that got too far would have created the default one.
  EXPECT_FALSE(ThemeNamed("AI Generated").has_value());
}

TEST_F(AvatarSaveTest, ARecordThatCannotBeStoredLeavesNoFile) {
  // Names are unique within a theme: the second "Twin" cannot be stored.
  AvatarReply r = Save({{"theme_name", "Twins"}, {"images", {PNG64(), PNG64()}}, {"names", {"Twin", "Twin"}}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The request still succeeds with the first image. The second leaves neither a record nor a
  // file.
  EXPECT_EQ(r.json_body["count"], 1);
  auto files = GeneratedFiles();
  ASSERT_EQ(files.size(), 1u);
  // The stored path is relative to the avatar directory, so the folder is put in front of the bare
  // file name.
  EXPECT_EQ("ai-generated/" + files[0].filename().string(), r.json_body["avatars"][0]["image_path"]);
}

}  // namespace
}  // namespace rezaza::server::handlers
