/*
 * Checks hashing, HMAC, AES-GCM, random bytes, hex, Base64 and UUIDs against fixed answers, and
 * checks the exact text of their errors. Known inputs pin the output bytes; round trips then feed
 * what one function produced into its inverse. Refusal tables change an input and expect a set
 * message, so callers may rely on the wording and on which check comes first. Most tests stand
 * alone, but the UUID tests draw from a buffer that belongs to the thread and lives on between
 * tests, and the digest failure test needs processes of its own.
 */
#include "base/crypto.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/hex.h"
#include "base/uuid.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::base {
namespace {

// A bad literal is reported with EXPECT, since ASSERT cannot be used in a function that returns a
// value. The caller then goes on with an empty string, and its own comparison fails as well.
std::string Unhex(std::string_view hex) {
  auto r = HexDecode(hex);
  EXPECT_TRUE(r.ok()) << hex;
  return r.ok() ? *r : std::string();
}

TEST(CryptoTest, Sha256MatchesKnownDigests) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The raw digest is half as long as its hex form: 32 bytes against 64 digits.
  EXPECT_EQ(Sha256("abc"), Unhex(Sha256Hex("abc")));
  // One zero byte, built with an explicit length because a plain literal would end at the zero and
  // hash as empty text.
  EXPECT_EQ(Sha256(std::string(1, '\0')).size(), kSha256Size);
}

TEST(CryptoTest, HmacSha256MatchesRfc4231) {
  struct Case {
    std::string key, data, want;
  };
  for (const auto& c : {
           Case{std::string(20, '\x0b'), "Hi There",
                "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
           Case{"Jefe", "what do ya want for nothing?",
                "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
           // A key longer than the block size is hashed first.
           Case{std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
                "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
       }) {
    EXPECT_EQ(HmacSha256Hex(c.key, c.data), c.want) << c.data;
  }
  // An empty key is accepted and still gives a full-size MAC.
  EXPECT_EQ(HmacSha256("", "x").size(), kSha256Size);
}

TEST(CryptoTest, AesGcmMatchesNistVectorAndAppendsTag) {
  // AES-256-GCM test case 16 of the GCM specification (with associated data).
  std::string key = Unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  std::string nonce = Unhex("cafebabefacedbaddecaf888");
  // These 60 bytes are three whole 16-byte blocks and 12 bytes more, so the vector also covers a
  // partial last block.
  std::string plain = Unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
      "49a6b525b16aedf5aa0de657ba637b39");
  std::string aad = Unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  RZ_ASSERT_OK_AND_ASSIGN(std::string sealed, AesGcmSeal(key, nonce, plain, aad));
  // The first two literals are the 60 bytes of ciphertext and the third is the 16-byte tag, 76
  // bytes in all. The associated data is authenticated but does not appear in the output, so
  // whoever opens the text must supply it again.
  EXPECT_EQ(HexEncode(sealed),
            "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b"
            "1056828838c5f61e6393ba7a0abcc9f662"
            "76fc6ece0f4e1768cddf8853bb2d551b");
  RZ_ASSERT_OK_AND_ASSIGN(std::string opened, AesGcmOpen(key, nonce, sealed, aad));
  EXPECT_EQ(opened, plain);
}

TEST(CryptoTest, AesGcmRoundTripsEveryKeySizeAndEmptyText) {
  std::string nonce(kGcmNonceSize, '\x01');
  for (size_t key_size : {16, 24, 32}) {
    std::string key(key_size, '\x42');
    for (std::string plain : {std::string(), std::string("secret value")}) {
      RZ_ASSERT_OK_AND_ASSIGN(std::string sealed, AesGcmSeal(key, nonce, plain));
      // GCM does not pad: empty text seals to the tag alone, 16 bytes, and the 12 bytes of "secret
      // value" to 28.
      EXPECT_EQ(sealed.size(), plain.size() + kGcmTagSize);
      RZ_ASSERT_OK_AND_ASSIGN(std::string opened, AesGcmOpen(key, nonce, sealed));
      EXPECT_EQ(opened, plain);
    }
  }
}

// Each case spoils one argument and keeps the others as they were sealed, so a refusal can only
// come from that argument. The message is the same for all of them and does not tell the caller
// which one was wrong.
TEST(CryptoTest, AesGcmOpenRefusesTamperingAndShortInput) {
  std::string key(32, 'k');
  std::string nonce(kGcmNonceSize, 'n');
  RZ_ASSERT_OK_AND_ASSIGN(std::string sealed, AesGcmSeal(key, nonce, "attack at dawn", "hdr"));
  std::string flipped_body = sealed;
  flipped_body[0] ^= 1;
  // The tag comes last, so the final byte of the sealed text belongs to it, while the first byte
  // is ciphertext.
  std::string flipped_tag = sealed;
  flipped_tag.back() ^= 1;
  struct Case {
    std::string name, key, nonce, sealed, aad;
  };
  // The sealed text is 14 + 16 = 30 bytes. Cut to 29, its last 16 bytes are no longer the tag that
  // was written; cut to 15 or to nothing, it cannot hold a tag at all, and subtracting the tag
  // size from its length would wrap around.
  for (const auto& c : {
           Case{"body", key, nonce, flipped_body, "hdr"},
           Case{"tag", key, nonce, flipped_tag, "hdr"},
           Case{"aad", key, nonce, sealed, "other"},
           Case{"key", std::string(32, 'j'), nonce, sealed, "hdr"},
           Case{"nonce", key, std::string(kGcmNonceSize, 'm'), sealed, "hdr"},
           Case{"truncated", key, nonce, sealed.substr(0, sealed.size() - 1), "hdr"},
           Case{"shorter than tag", key, nonce, sealed.substr(0, kGcmTagSize - 1), "hdr"},
           Case{"empty", key, nonce, "", "hdr"},
       }) {
    RZ_ASSERT_ERROR_AND_ASSIGN(Error err, AesGcmOpen(c.key, c.nonce, c.sealed, c.aad));
    EXPECT_EQ(err.message(), "cipher: message authentication failed") << c.name;
  }
}

TEST(CryptoTest, AesGcmRefusesBadKeyAndNonceSizes) {
  RZ_ASSERT_ERROR_AND_ASSIGN(Error bad_key, AesGcmSeal("short", std::string(12, 'n'), "x"));
  EXPECT_EQ(bad_key.message(), "crypto/aes: invalid key size 5");
  // The text "x" is also too short to hold a tag, which alone would give the authentication
  // message. Getting the nonce message shows that the nonce length is checked first.
  RZ_ASSERT_ERROR_AND_ASSIGN(Error bad_nonce, AesGcmOpen(std::string(32, 'k'), "123", "x"));
  EXPECT_EQ(bad_nonce.message(), "crypto/cipher: incorrect nonce length given to GCM");
}

TEST(CryptoTest, RandomBytesAreFreshAndHexIsLowerCase) {
  RZ_ASSERT_OK_AND_ASSIGN(std::string a, RandomBytes(32));
  RZ_ASSERT_OK_AND_ASSIGN(std::string b, RandomBytes(32));
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  // The argument counts random bytes, not digits: 16 bytes become 32 characters.
  RZ_ASSERT_OK_AND_ASSIGN(std::string hex, RandomHex(16));
  EXPECT_EQ(hex.size(), 32u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  // Asking for no bytes is a success with an empty result, not an error.
  RZ_ASSERT_OK_AND_ASSIGN(std::string none, RandomBytes(0));
  EXPECT_TRUE(none.empty());
}

TEST(CryptoTest, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("token", "token"));
  EXPECT_FALSE(ConstantTimeEqual("token", "tokem"));
  EXPECT_FALSE(ConstantTimeEqual("token", "token2"));
  // The strings differ only after a zero byte. A comparison that stopped there, as C string
  // functions do, would see "a" twice and call them equal.
  EXPECT_FALSE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

// OpenSSL configured with no usable provider: the digests cannot be computed at all. A
// digest of zeros would make every token hash and every MAC alike, so the process ends.
TEST(CryptoDeathTest, UncomputableDigestEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process reads the configuration
  testing::TempDir tmp;
  // The null provider offers no algorithms, and activating it by name keeps OpenSSL from falling
  // back to its default provider.
  const auto conf = tmp.Write("openssl.cnf",
                              "openssl_conf = init\n[init]\nproviders = providers\n"
                              "[providers]\nnull = null\n[null]\nactivate = 1\n");
  // Must be set before the death checks: each child starts with this environment, and OpenSSL
  // reads the variable once, when it initialises.
  testing::ScopedEnv env("OPENSSL_CONF", conf.string());
  // Each call needs a child of its own, because the first failure already ends the process. The
  // pattern is matched against what the child wrote to stderr.
  EXPECT_DEATH((void)Sha256("abc"), "SHA-256 failed");
  EXPECT_DEATH((void)HmacSha256("key", "abc"), "HMAC-SHA256 failed");
}

TEST(HexTest, DecodeErrorsMatchGo) {
  RZ_ASSERT_OK_AND_ASSIGN(std::string bytes, HexDecode("00fFa0"));
  EXPECT_EQ(bytes, std::string("\x00\xff\xa0", 3));
  struct Case {
    std::string_view in, want;
  };
  // An invalid byte is reported ahead of an odd length: "0g1" has three characters but the error
  // names 'g', while "abc", all valid digits, gets the length error. The split literals such as
  // "\x01" "0" keep the digit out of the hex escape, which would otherwise swallow it.
  for (auto [in, want] : {Case{"abc", "encoding/hex: odd length hex string"},
                          Case{"zz", "encoding/hex: invalid byte: U+007A 'z'"},
                          Case{"0g1", "encoding/hex: invalid byte: U+0067 'g'"},
                          Case{"\x01" "0", "encoding/hex: invalid byte: U+0001"},
                          // A byte above ASCII stands for the rune of that value, shown when
                          // printable (Go's %#U).
                          Case{"\xe9" "0", "encoding/hex: invalid byte: U+00E9 '\u00e9'"},
                          Case{"\xa0" "0", "encoding/hex: invalid byte: U+00A0"},
                          Case{"\x7f" "0", "encoding/hex: invalid byte: U+007F"}}) {
    RZ_ASSERT_ERROR_AND_ASSIGN(Error err, HexDecode(in));
    EXPECT_EQ(err.message(), want) << in;
  }
}

TEST(Base64Test, EncodesAllFourVariants) {
  struct Case {
    std::string in;
    std::string_view std_text, url, raw_std, raw_url;
  };
  // Lengths 0 to 4 cover no padding, two signs and one sign. The bytes fb ff fe split into the
  // six-bit values 62, 63, 63, 62, the only two on which the alphabets differ: "+//+" against
  // "-__-".
  for (const auto& c : {
           Case{"", "", "", "", ""},
           Case{"f", "Zg==", "Zg==", "Zg", "Zg"},
           Case{"fo", "Zm8=", "Zm8=", "Zm8", "Zm8"},
           Case{"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
           Case{"foob", "Zm9vYg==", "Zm9vYg==", "Zm9vYg", "Zm9vYg"},
           Case{"\xfb\xff\xfe", "+//+", "-__-", "+//+", "-__-"},
           Case{"\xfb\xff", "+/8=", "-_8=", "+/8", "-_8"},
       }) {
    EXPECT_EQ(Base64Encode(c.in, Base64::kStd), c.std_text);
    EXPECT_EQ(Base64Encode(c.in, Base64::kUrl), c.url);
    EXPECT_EQ(Base64Encode(c.in, Base64::kRawStd), c.raw_std);
    EXPECT_EQ(Base64Encode(c.in, Base64::kRawUrl), c.raw_url);
    for (auto [variant, text] : {std::pair{Base64::kStd, c.std_text}, std::pair{Base64::kUrl, c.url},
                                 std::pair{Base64::kRawStd, c.raw_std},
                                 std::pair{Base64::kRawUrl, c.raw_url}}) {
      RZ_ASSERT_OK_AND_ASSIGN(std::string back, Base64Decode(text, variant));
      EXPECT_EQ(back, c.in) << text;
    }
  }
}

TEST(Base64Test, DecodeRejectsWhatGoRejects) {
  struct Case {
    std::string_view in;
    Base64 variant;
    std::string_view want_error;  // empty: decodes to `want`
    std::string_view want = "";
  };
  // The reported offset depends on the fault. A last group that is cut short is named by its first
  // byte ("Zm9vY" gives 4, "Zg" gives 0), a character that does not belong by its own position
  // ("Zm9v!" gives 4), and a missing second padding sign by the end of the input ("Zg=" gives 3).
  for (const auto& c : {
           Case{"Zm9v\nYmFy\r\n", Base64::kStd, "", "foobar"},  // newlines are skipped
           Case{"Zg=\n=", Base64::kStd, "", "f"},
           Case{"Zg", Base64::kStd, "illegal base64 data at input byte 0"},    // padding missing
           Case{"Zm9vY", Base64::kStd, "illegal base64 data at input byte 4"},
           Case{"Zg=", Base64::kStd, "illegal base64 data at input byte 3"},   // half padding
           Case{"Zg==", Base64::kRawStd, "illegal base64 data at input byte 2"},  // padding refused
           Case{"Zm9v!", Base64::kStd, "illegal base64 data at input byte 4"},
           Case{"-_8=", Base64::kStd, "illegal base64 data at input byte 0"},  // URL alphabet
           Case{"+/8=", Base64::kUrl, "illegal base64 data at input byte 0"},
           Case{"Zg==Zg==", Base64::kStd, "illegal base64 data at input byte 4"},  // after padding
           Case{"=", Base64::kStd, "illegal base64 data at input byte 0"},
           Case{"Z", Base64::kRawStd, "illegal base64 data at input byte 0"},
           Case{"Zm9vYg", Base64::kRawUrl, "", "foob"},
       }) {
    auto got = Base64Decode(c.in, c.variant);
    if (c.want_error.empty()) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a good result.
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      // Has to be ASSERT: the next line reads the error, which a successful result does not have.
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().message(), c.want_error) << c.in;
    }
  }
}

TEST(UuidTest, NewUUIDIsRandomVersion4InCanonicalForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id = NewUUID();
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t pos : {8, 13, 18, 23}) EXPECT_EQ(id[pos], '-') << id;
    EXPECT_EQ(id[14], '4') << id;                                      // version
    // The variant is the two top bits, 10, of the fourth group's first digit; the two bits below
    // are free, which leaves 8, 9, a or b.
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;  // variant
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    RZ_ASSERT_OK_AND_ASSIGN(std::string parsed, ParseUUID(id));
    EXPECT_EQ(parsed, id);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// Both kinds over several refills of the thread's buffer: the version and variant bits set,
// the canonical form, no repeat; the time-ordered kind carries the current millisecond.
TEST(UuidTest, NewIdsOfBothVersionsAcrossBufferRefills) {
  struct Case {
    std::string (*make)();
    char version;
  };
  // Four buffers' worth and seven ids more, so the loop crosses several refills wherever earlier
  // tests left the buffer.
  constexpr int kIds = 4 * kUUIDsPerRefill + 7;
  for (auto [make, version] : {Case{NewUUID, '4'}, Case{NewUUIDv7, '7'}}) {
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    std::set<std::string> seen;
    std::string last_time;
    for (int i = 0; i < kIds; ++i) {
      const std::string id = make();
      ASSERT_EQ(id[14], version) << id;
      ASSERT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
      RZ_ASSERT_OK_AND_ASSIGN(std::string parsed, ParseUUID(id));
      ASSERT_EQ(parsed, id);
      seen.insert(id);
      if (version == '7') {
        // The time is the first 48 bits, 12 hex digits with a dash after the eighth:
        // "018f3c2a-7b10-7..." gives "018f3c2a7b10". At a fixed width in lower case, comparing the
        // strings orders them as numbers.
        const std::string time = id.substr(0, 8) + id.substr(9, 4);
        // Equal times are allowed, since many ids fall within one millisecond. The empty starting
        // value sorts before any time, so the first id passes.
        EXPECT_GE(time, last_time) << id;  // later ids sort later
        last_time = time;
      }
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kIds)) << version;
    if (version == '7') {
      const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
      // Only the last id is held between the two clock readings. A system clock set back during
      // the loop would break these checks.
      const long long stamped = std::stoll(last_time, nullptr, 16);
      EXPECT_GE(stamped, before);
      EXPECT_LE(stamped, after);
    }
  }
}

// A forked child does not hand out the ids its parent's buffer holds next.
TEST(UuidTest, AForkedChildDrawsIdsOfItsOwn) {
  (void)NewUUID();  // the buffer is filled
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The fork copies the buffer and the position in it, so without a fresh draw in the child both
  // processes would take the same next id.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child makes no assertions, as a failure would be recorded only in its copy of the test
    // state. It leaves through _exit, which skips the exit handlers and buffered output inherited
    // from the parent.
    const std::string id = NewUUID();
    (void)!::write(fds[1], id.data(), id.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  const std::string mine = NewUUID();
  char buf[64] = {};
  // The parent's write end is closed by now, so a child that ends without writing gives 0 here
  // instead of blocking the read. The 36 bytes are few enough for a pipe to take in one piece.
  const ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Checked after waitpid, so that a failure here does not leave the child unreaped.
  ASSERT_EQ(n, 36);
  EXPECT_NE(std::string(buf, 36), mine);
}

TEST(UuidTest, ParseAcceptsUsualFormsAndRejectsOthers) {
  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  // Four lengths are accepted: 36 with dashes, 38 in braces, 45 with the urn prefix and 32 bare
  // digits. Letter case does not matter on input, and the result is always the lower-case dashed
  // form.
  for (std::string_view in : {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
                              "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
                              "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                              "URN:UUID:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                              "6ba7b8109dad11d180b400c04fd430c8"}) {
    RZ_ASSERT_OK_AND_ASSIGN(std::string got, ParseUUID(in));
    EXPECT_EQ(got, canonical) << in;
    EXPECT_TRUE(IsValidUUID(in)) << in;
  }
  struct Case {
    std::string_view in, want;
  };
  // The length is judged first and picks the form to expect. "not-a-uuid" is refused for its 10
  // characters, not its letters; an x in place of a dash keeps the length at 36 and gives a format
  // error; at 45 characters the first nine must be the urn prefix.
  for (auto [in, want] : {Case{"", "invalid UUID length: 0"},
                          Case{"not-a-uuid", "invalid UUID length: 10"},
                          Case{"6ba7b810-9dad-11d1-80b4-00c04fd430c", "invalid UUID length: 35"},
                          Case{"6ba7b810x9dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},
                          Case{"6ba7b810-9dad-11d1-80b4-00c04fd430cg", "invalid UUID format"},
                          Case{"6ba7b8109dad11d180b400c04fd430cz", "invalid UUID format"},
                          Case{"urn:uuix:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                               "invalid urn prefix: \"urn:uuix:\""},
                          // The prefix is quoted with %q's escapes.
                          Case{"urn:\"\tid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                               R"(invalid urn prefix: "urn:\"\tid:")"}}) {
    RZ_ASSERT_ERROR_AND_ASSIGN(Error err, ParseUUID(in));
    EXPECT_EQ(err.message(), want) << in;
    EXPECT_FALSE(IsValidUUID(in)) << in;
  }
}

}  // namespace
}  // namespace rezaza::base
