/*
 * Tests the text helpers with tables of inputs and exact outputs: Base64, hex, UTF-8 and wide
 * strings, charset conversion and the removal of control characters. The helpers differ in how
 * they treat bad input, and the tests pin that down for each: Base64Decode throws, HexDecode
 * returns a false value, Utf8ToWide puts in replacement characters, and charset conversion comes
 * in a lenient and a throwing form. The tests share no state and can run in any order.
 */
#include "network/text.h"

#include <gtest/gtest.h>

#include <stdexcept>

TEST(Base64, Rfc4648Vectors) {
  // Lengths 0 to 6 go through each padding: one byte left over gives "==", two give "=", none
  // gives no padding. The last case needs an explicit length because it starts with a zero byte;
  // its bits split into 0, 15, 61 and 62, which are "AP9+".
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\x7e", 3), "AP9+"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    EXPECT_EQ(Base64Decode(encoded), plain);
  }
}

TEST(Base64, DecodeSkipsWhiteSpaceAndPaddingAnywhere) {
  // The closing "=" is missing here, so padding is not required either.
  EXPECT_EQ(Base64Decode("Zm9v\nYmE"), "fooba");
  // The "=" in the middle does not end the decoding; "Yg" after it still counts.
  EXPECT_EQ(Base64Decode(" Z m = 9 v Y g \r\n"), "foob");
}

TEST(Base64, DecodeRejectsCharactersOutsideTheAlphabet) {
  // "-" belongs to the URL-safe alphabet, which is not accepted. 0x80 is negative where char is
  // signed.
  for (const char* bad : {"Zm9*", "Zm\x80v", "Zm-v"}) {
    try {
      Base64Decode(bad);
      FAIL() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "This contains characters not legal in a base64 encoded string.");
    }
  }
}

TEST(Hex, RoundTripsAndRefusesWhatIsNotHex) {
  EXPECT_EQ(HexEncode(std::string("\x00\x7f\xab\xff", 4)), "007fabff");
  EXPECT_EQ(HexDecode("007FabFF"), std::string("\x00\x7f\xab\xff", 4));
  // Empty input is a success with an empty string, distinct from the false result for bad input.
  EXPECT_EQ(HexDecode(""), std::string());
  // An odd length, letters past f, an inner space and a sign are each refused.
  for (const char* bad : {"0", "0g", "zz", "00 1", "-1"}) EXPECT_FALSE(HexDecode(bad)) << bad;
}

TEST(TextConversion, Utf8AndWideRoundTrip) {
  const std::string utf8 = "ホストアドレス abc \xF0\x9F\x98\x80";
  const std::wstring wide = Utf8ToWide(utf8);
  // Seven kana, " abc " with its two spaces, and the emoji as one unit, which needs a 32-bit
  // wchar_t.
  EXPECT_EQ(wide.size(), 7u + 5u + 1u);
  EXPECT_EQ(WideToUtf8(wide), utf8);
  EXPECT_EQ(AnsiToUtf8(Utf8ToAnsi(utf8)), utf8);
}

TEST(TextConversion, InvalidUtf8IsReplacedNotReported) {
  // Each bad byte gives its own U+FFFD, so the three-byte surrogate becomes three. The literal
  // "a\xFF" "b" is split because the b would otherwise be read as part of the hex escape.
  const struct { std::string in; std::wstring out; } cases[] = {
      {"a\xFF" "b", L"a\uFFFDb"},           // stray byte
      {"\xE3\x83", L"\uFFFD\uFFFD"},        // truncated sequence
      {"\xC0\xAF", L"\uFFFD\uFFFD"},        // overlong
      {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},  // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8ToWide(c.in), c.out) << c.in;
}

TEST(TextConversion, ConvertCharsetBetweenCp932AndUtf8) {
  const struct {
    std::string in;
    const char* to;
    const char* from;
    std::string replacement;
    std::string out;
  } cases[] = {
      {"センター", "CP932", "UTF-8", "?", "\x83\x5A\x83\x93\x83\x5E\x81\x5B"},
      {"\x83\x5A\x83\x93\x83\x5E\x81\x5B", "UTF-8", "CP932", "?", "センター"},
      {"右足ＩＫ", "CP932", "UTF-8", "?", "\x89\x45\x91\xAB\x82\x68\x82\x6A"},
      {"\x89\x45\x91\xAB\x82\x68\x82\x6A", "UTF-8", "CP932", "?", "右足ＩＫ"},
      // A byte that is no CP932 character, and a lead byte cut off at the end.
      {"\x91\xAB\x80" "a\x82", "UTF-8", "CP932", "?", "足?a?"},
      {"\x91\xAB\x80" "a\x82", "UTF-8", "CP932", "", "足a"},
      // A character CP932 lacks is replaced byte by byte.
      {"a\xC3\xA9" "b", "CP932", "UTF-8", "?", "a??b"},
      {"", "CP932", "UTF-8", "?", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConvertCharset(c.in, c.to, c.from, c.replacement), c.out) << c.in;
  }
  EXPECT_EQ(ConvertCharsetOrThrow("右足ＩＫ", "CP932", "UTF-8"), "\x89\x45\x91\xAB\x82\x68\x82\x6A");
  // Where ConvertCharset would put its replacement, this form throws, for unmappable and for
  // malformed input alike.
  EXPECT_THROW(ConvertCharsetOrThrow("a\xC3\xA9", "CP932", "UTF-8"), std::runtime_error);
  EXPECT_THROW(ConvertCharsetOrThrow("\x91\xAB\x80", "UTF-8", "CP932"), std::runtime_error);
  // A conversion iconv does not know leaves the text alone or throws.
  EXPECT_EQ(ConvertCharset("abc", "NO-SUCH-CHARSET", "UTF-8", "?"), "abc");
  EXPECT_THROW(ConvertCharsetOrThrow("abc", "NO-SUCH-CHARSET", "UTF-8"), std::runtime_error);
}

TEST(WithoutControls, DropsC0DelAndC1ControlsAndKeepsTheRest) {
  // Only the escape byte of a colour sequence goes; its printable rest, "[31m", stays.
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\nb\r\tc\x7f", "abc"},
      {"\x1b[31mred\x1b[0m", "[31mred[0m"},
      {"\xc2\x85x\xc2\x9f", "x"},                  // C1 as UTF-8
      {"ふぉんと \xc2\xa0\xc2", "ふぉんと \xc2\xa0\xc2"},  // not controls, a cut lead byte kept
      {std::string("a\0b", 3), "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutControls(c.in), c.out) << c.in;
}
