/*
 * Pins the wire format of the network commands byte by byte, from single fields up to whole
 * bodies. The field tests append values to a string and take them off its front again; the
 * catalogue tests compare built commands with literal bytes and feed bodies to the matching
 * parsers. The two reading styles differ: a Take function shortens the string it is given, while a
 * Parse function returns the number of bytes used and leaves the erasing to its caller. Input that
 * ends too early must raise MalformedBody. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <vector>

#include "network/command.h"
#include "network/header.h"

namespace network {
namespace {

// Takes ints so that values such as 0xFF, characters and zeros can be mixed in one list. Zero
// bytes are kept, where a string built from a plain literal would end at the first one.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

TEST(FieldCodec, WritesBigEndianAndReadsBackInOrder) {
  std::string body;
  AppendU8(body, 0xAB);
  AppendU16(body, 0x1234);
  AppendU32(body, 0xDEADBEEF);
  // The length is given because the text holds a zero byte. It shows that strings travel by their
  // 4-byte length and not up to a terminator.
  AppendString(body, std::string("a\0~", 3));
  EXPECT_EQ(body, Bytes({0xAB, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 0, 0, 0, 3, 'a', 0, '~'}));

  // Fields carry no tag, so they have to be taken in the order in which they were appended. Each
  // call removes its bytes from the front, which is why the body ends up empty.
  EXPECT_EQ(TakeU8(body), 0xAB);
  EXPECT_EQ(TakeU16(body), 0x1234);
  EXPECT_EQ(TakeU32(body), 0xDEADBEEFu);
  EXPECT_EQ(TakeString(body), std::string("a\0~", 3));
  EXPECT_TRUE(body.empty());
}

TEST(FieldCodec, ShortFieldsThrowAndLeaveTheBodyAlone) {
  const std::vector<std::pair<std::string, std::function<void(std::string&)>>> cases = {
      {"", [](std::string& b) { TakeU8(b); }},
      {Bytes({1}), [](std::string& b) { TakeU16(b); }},
      {Bytes({1, 2, 3}), [](std::string& b) { TakeU32(b); }},
      {Bytes({0, 0, 0}), [](std::string& b) { TakeString(b); }},
      {Bytes({0, 0, 0, 5, 'a', 'b'}), [](std::string& b) { TakeString(b); }},
      // A length near 2^32 must not wrap around the bounds check.
      {Bytes({0xFF, 0xFF, 0xFF, 0xFF, 'a'}), [](std::string& b) { TakeString(b); }},
      {Bytes({0xFF, 0xFF, 0xFF, 0xFC, 'a'}), [](std::string& b) { TakeString(b); }},
  };
  // For the two huge lengths, adding the 4 bytes of the prefix in 32 bits gives 3 and 0, and both
  // would seem to fit in a body of 5 bytes.
  for (const auto& [input, take] : cases) {
    // Works on a copy so that the input is there to compare with: after the throw the body must
    // still hold the bytes of the length as well, not just the text.
    std::string body = input;
    EXPECT_THROW(take(body), MalformedBody) << testing::PrintToString(input);
    EXPECT_EQ(body, input);
  }
}

TEST(Catalogue, BuildersProduceTheDocumentedBytes) {
  const std::string fingerprint(64, 'f');
  struct Case {
    Command command;
    int header;
    std::string body;
  };
  // The values are chosen so that their bytes tell order, sign and width apart: 258 is 01 02, -2
  // is FF FE, 300 is 01 2C and 50000 is C3 50. An id of 0 or below leaves the body of command 1
  // empty, and a read limit of 65536 + 7 keeps its low 16 bits, 7.
  const std::vector<Case> cases = {
      {BuildConnectionLost(), 1, ""},
      {BuildConnectionLost(0), 1, ""},
      {BuildConnectionLost(-3), 1, ""},
      {BuildConnectionLost(7), 1, Bytes({0, 0, 0, 7})},
      {BuildClientKeyReceived(), 2, ""},
      {BuildServerStartEncryption(), 3, ""},
      {BuildClientPublicKey("DER"), 4, "DER"},
      {BuildServerCryptedKey("kk", "s", 258), 5,
       Bytes({0, 0, 0, 2, 'k', 'k', 0, 0, 0, 1, 's', 0, 0, 1, 2})},
      {BuildServerPlayerPosition(9, -2, 300, 5, 200, -1), 6,
       Bytes({0, 0, 0, 9, 0xFF, 0xFE, 0x01, 0x2C, 0, 5, 200, 0xFF})},
      {BuildClientPlayerPosition(-2, 300, 5, 200, -128), 7,
       Bytes({0xFF, 0xFE, 0x01, 0x2C, 0, 5, 200, 0x80})},
      {BuildClientFingerprint(fingerprint, 1, 50000), 8,
       Bytes({0, 0, 0, 64}) + fingerprint + Bytes({0, 0, 0, 1, 0xC3, 0x50})},
      {BuildServerRequestPublicKey(), 9, ""},
      {BuildServerRequestFingerprint(), 10, ""},
      {BuildServerAccountData(Bytes({0, 0, 0, 1, 0, 0, 0, 4})), 11,
       Bytes({0, 0, 0, 1, 0, 0, 0, 4})},
      {BuildClientRequestAccountData(3, 2), 12, Bytes({0, 0, 0, 3, 0, 0, 0, 2})},
      {BuildServerAccountRevision(3, 5), 13, Bytes({0, 0, 0, 3, 0, 0, 0, 5})},
      {BuildServerReadLimit(500), 14, Bytes({0x01, 0xF4})},
      {BuildServerReadLimit(65536 + 7), 14, Bytes({0, 7})},
      {BuildServerFull(), 15, ""},
      {BuildServerUnsupportedVersion(1), 16, Bytes({0, 0, 0, 1})},
      {BuildClientAccountUpdate(Bytes({0, 241, 0x99, 0x27})), 17, Bytes({0, 241, 0x99, 0x27})},
      {BuildClientAccountField(165, "m"), 19, Bytes({0, 0, 0, 165, 0, 0, 0, 1, 'm'})},
      {BuildClientJSON("{}"), 20, "{}"},
      {BuildServerJSON("i", "jj"), 21, Bytes({0, 0, 0, 1, 'i', 0, 0, 0, 2, 'j', 'j'})},
      {BuildServerReason(kReasonKicked, "bye"), 22, Bytes({4, 0, 0, 0, 3, 'b', 'y', 'e'})},
      {BuildServerOutOfReach(258), 23, Bytes({0, 0, 1, 2})},
      {BuildClientPositionBatches(), 27, Bytes({1})},
      // The example of the protocol's documentation.
      {BuildServerPlayerPositions(BuildServerPlayerPosition(1, -5, 12, 300, 7, -3).body +
                                  BuildServerPlayerPosition(2, 4, 0, -1, 0, 0).body),
       28,
       Bytes({1, 0, 0, 0, 1, 0xFF, 0xFB, 0, 0x0C, 0x01, 0x2C, 7, 0xFD,
              0, 0, 0, 2, 0, 4, 0, 0, 0xFF, 0xFF, 0, 0})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.command.header, c.header);
    EXPECT_EQ(c.command.body, c.body) << "command " << c.header;
    // A builder fills in header and body alone. The session is left unset and encryption off.
    EXPECT_TRUE(c.command.session.expired());
    EXPECT_FALSE(c.command.encrypted);
  }
}

TEST(Catalogue, ServerJsonCarriesTheInfoJsonOfTheSenderAndTime) {
  // 2013-01-02T03:04:05Z
  const auto time = std::chrono::system_clock::from_time_t(1357095845);
  // The 900 milliseconds must be dropped and not rounded, so the text ends in :05 and not in :06.
  const std::string info = MakeJsonInfo(12, time + std::chrono::milliseconds(900));
  EXPECT_EQ(info, "{\"id\":\"12\",\"time\":\"2013-01-02T03:04:05\"}");
  // 40 is the 0x28 in the length prefix expected below; a change to the info text has to change
  // both.
  ASSERT_EQ(info.size(), 40u);

  const Command command = BuildServerJSON(info, "0123456789");
  EXPECT_EQ(command.body, Bytes({0, 0, 0, 0x28}) + info + Bytes({0, 0, 0, 0x0A}) + "0123456789");

  std::string parsed_info, parsed_json;
  EXPECT_EQ(ParseServerJSON(command.body, parsed_info, parsed_json), command.body.size());
  EXPECT_EQ(parsed_info, info);
  EXPECT_EQ(parsed_json, "0123456789");
}

// Each parser reads back what its builder wrote, reports the bytes it used,
// and rejects every truncated body.
TEST(Catalogue, ParsersRoundTripAndRejectEveryTruncation) {
  struct Case {
    const char* name;
    std::string body;
    std::function<std::size_t(const std::string&)> parse;  // checks the values itself
  };
  const std::string fingerprint(64, 'f');
  const std::vector<Case> cases = {
      {"1", BuildConnectionLost(7).body,
       [](const std::string& b) {
         std::uint32_t id = 0;
         const auto n = ParseConnectionLost(b, id);
         EXPECT_EQ(id, 7u);
         return n;
       }},
      {"5", BuildServerCryptedKey(std::string(384, 'k'), std::string(384, 's'), 42).body,
       [](const std::string& b) {
         std::string key, signature;
         std::uint32_t id = 0;
         const auto n = ParseServerCryptedKey(b, key, signature, id);
         // 384 is 0x0180, so the length needs more than one byte of its prefix, which the short
         // strings in the byte table above do not.
         EXPECT_EQ(key, std::string(384, 'k'));
         EXPECT_EQ(signature, std::string(384, 's'));
         EXPECT_EQ(id, 42u);
         return n;
       }},
      {"6", BuildServerPlayerPosition(9, -2, 300, -32768, 255, -128).body,
       [](const std::string& b) {
         std::uint32_t id = 0;
         std::int16_t x = 0, y = 0, z = 0;
         std::uint8_t theta = 0;
         std::int8_t vy = 0;
         const auto n = ParseServerPlayerPosition(b, id, x, y, z, theta, vy);
         EXPECT_EQ(id, 9u);
         EXPECT_EQ(x, -2);
         EXPECT_EQ(y, 300);
         // The lowest and highest values of each type show up a field that is read with the wrong
         // sign or width.
         EXPECT_EQ(z, -32768);
         EXPECT_EQ(theta, 255);
         EXPECT_EQ(vy, -128);
         return n;
       }},
      {"7", BuildClientPlayerPosition(1, -1, 32767, 3, 127).body,
       [](const std::string& b) {
         std::int16_t x = 0, y = 0, z = 0;
         std::uint8_t theta = 0;
         std::int8_t vy = 0;
         const auto n = ParseClientPlayerPosition(b, x, y, z, theta, vy);
         EXPECT_EQ(x, 1);
         EXPECT_EQ(y, -1);
         EXPECT_EQ(z, 32767);
         EXPECT_EQ(theta, 3);
         EXPECT_EQ(vy, 127);
         return n;
       }},
      {"8", BuildClientFingerprint(fingerprint, 2, 50000).body,
       [&](const std::string& b) {
         std::string f;
         std::uint32_t version = 0;
         std::uint16_t port = 0;
         const auto n = ParseClientFingerprint(b, f, version, port);
         EXPECT_EQ(f, fingerprint);
         EXPECT_EQ(version, 2u);
         EXPECT_EQ(port, 50000);
         return n;
       }},
      {"11", BuildServerAccountData(Bytes({0, 0, 0, 5, 0, 0, 0, 9})).body,
       [](const std::string& b) {
         std::uint32_t id = 0, revision = 0;
         std::string entries;
         const auto n = ParseServerAccountData(b, id, revision, entries);
         EXPECT_EQ(id, 5u);
         EXPECT_EQ(revision, 9u);
         EXPECT_EQ(entries, b.substr(8));
         // This parser returns everything after the two ids as entries and counts it as used.
         // Taking the entries off leaves 8 both for the plain body and for the one with two bytes
         // added, so the common checks below hold here too.
         return n - entries.size();
       }},
      {"12", BuildClientRequestAccountData(3, 2).body,
       [](const std::string& b) {
         std::uint32_t id = 0, revision = 0;
         const auto n = ParseClientRequestAccountData(b, id, revision);
         EXPECT_EQ(id, 3u);
         EXPECT_EQ(revision, 2u);
         return n;
       }},
      {"13", BuildServerAccountRevision(4, 8).body,
       [](const std::string& b) {
         std::uint32_t id = 0, revision = 0;
         const auto n = ParseServerAccountRevision(b, id, revision);
         EXPECT_EQ(id, 4u);
         EXPECT_EQ(revision, 8u);
         return n;
       }},
      {"14", BuildServerReadLimit(500).body,
       [](const std::string& b) {
         std::uint16_t limit = 0;
         const auto n = ParseServerReadLimit(b, limit);
         EXPECT_EQ(limit, 500);
         return n;
       }},
      {"16", BuildServerUnsupportedVersion(1).body,
       [](const std::string& b) {
         std::uint32_t version = 0;
         const auto n = ParseServerUnsupportedVersion(b, version);
         EXPECT_EQ(version, 1u);
         return n;
       }},
      {"19", BuildClientAccountField(163, "name").body,
       [](const std::string& b) {
         std::uint32_t type = 0;
         std::string value;
         const auto n = ParseClientAccountField(b, type, value);
         EXPECT_EQ(type, 163u);
         EXPECT_EQ(value, "name");
         return n;
       }},
      {"21", BuildServerJSON("{\"id\":\"1\"}", "[1]").body,
       [](const std::string& b) {
         std::string info, json;
         const auto n = ParseServerJSON(b, info, json);
         EXPECT_EQ(info, "{\"id\":\"1\"}");
         EXPECT_EQ(json, "[1]");
         return n;
       }},
      {"22", BuildServerReason(kReasonNotInvited, "private").body,
       [](const std::string& b) {
         std::uint8_t code = 0;
         std::string text;
         const auto n = ParseServerReason(b, code, text);
         EXPECT_EQ(code, kReasonNotInvited);
         EXPECT_EQ(text, "private");
         return n;
       }},
      {"23", BuildServerOutOfReach(7).body,
       [](const std::string& b) {
         std::uint32_t id = 0;
         const auto n = ParseServerOutOfReach(b, id);
         EXPECT_EQ(id, 7u);
         return n;
       }},
  };
  // Each body is parsed whole, then with two extra bytes, then at every shorter length. The
  // lambdas check the values themselves, so the trailing bytes must not alter the fields either.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.parse(c.body), c.body.size());
    // Trailing bytes are not consumed (11 hands them out as its entries).
    EXPECT_EQ(c.parse(c.body + "xy"), c.body.size());
    // Command 1 may be empty; every other prefix is short.
    for (std::size_t size = std::string(c.name) == "1" ? 1 : 0; size < c.body.size(); ++size) {
      // The parser throws before the lambda reaches its value checks, so a short body adds no
      // failures of its own.
      EXPECT_THROW(c.parse(c.body.substr(0, size)), MalformedBody) << "size " << size;
    }
  }
  // Starts at 99 so that the 0 expected afterwards must have been written by the parser and is not
  // left over.
  std::uint32_t id = 99;
  EXPECT_EQ(ParseConnectionLost("", id), 0u);
  EXPECT_EQ(id, 0u);
}

TEST(Catalogue, ReasonTextIsCutAtACharacterBoundary) {
  // "é" is two bytes; the cut lands inside the last one.
  std::string text(kMaxReasonBytes - 1, 'a');
  // The text is now 5 bytes over the limit, and the last byte that fits is the first half of the
  // two-byte character. Cutting right at the limit would leave invalid UTF-8, so one byte less is
  // kept.
  text += "\xc3\xa9tail";
  std::uint8_t code = 0;
  std::string parsed;
  ParseServerReason(BuildServerReason(kReasonBanned, text).body, code, parsed);
  EXPECT_EQ(parsed, std::string(kMaxReasonBytes - 1, 'a'));
  // A text below the limit passes through whole.
  ParseServerReason(BuildServerReason(kReasonBanned, "short").body, code, parsed);
  EXPECT_EQ(parsed, "short");
}

TEST(Catalogue, AccountUpdateIsReadEntryByEntrySkippingUnknownTypesAlone) {
  std::string body;
  AppendU16(body, FieldName);
  AppendString(body, "Bob");
  AppendU16(body, 200);  // unknown: its str is then read as further types
  AppendString(body, "xy");
  AppendU16(body, FieldUdpPort);
  AppendU16(body, 39391);

  std::vector<std::pair<std::uint16_t, std::string>> entries;
  std::string rest = body;
  // The parser sees the front of the string and returns how much it used, so the loop erases that
  // much and goes on. An entry takes at least the 2 bytes of its type, so the loop comes to an
  // end.
  while (!rest.empty()) {
    std::uint16_t type = 0;
    std::string value;
    rest.erase(0, ParseClientAccountUpdateEntry(rest, type, value));
    entries.emplace_back(type, value);
  }
  // After type 200 the string "xy" is read two bytes at a time: its length 00 00 00 02 becomes
  // types 0 and 2, and the characters 78 79 become type 0x7879. The port is not decoded here
  // either: 241 comes back without a value and 39391 is taken for the next type.
  const std::vector<std::pair<std::uint16_t, std::string>> expected = {
      {163, "Bob"}, {200, ""}, {0, ""}, {2, ""}, {0x7879, ""}, {241, ""}, {39391, ""}};
  EXPECT_EQ(entries, expected);

  std::uint16_t type = 0;
  std::string value;
  // The name claims 9 bytes and has one. Skipping covers unknown types, not a known field that is
  // cut short; the body below ends within the type itself.
  EXPECT_THROW(ParseClientAccountUpdateEntry(Bytes({0, 163, 0, 0, 0, 9, 'a'}), type, value),
               MalformedBody);
  EXPECT_THROW(ParseClientAccountUpdateEntry(Bytes({0}), type, value), MalformedBody);
}

TEST(Catalogue, AccountDataEntriesUseEachFieldsOwnEncoding) {
  std::string entries;
  // The encoding follows from the type: one byte for the login flag, a length and text for name
  // and address, two bytes for the port. An entry does not state its own size.
  AppendU16(entries, FieldLogin);
  AppendU8(entries, 1);
  AppendU16(entries, FieldName);
  AppendString(entries, "Ann");
  AppendU16(entries, FieldIpAddress);
  AppendString(entries, "127.0.0.1");
  AppendU16(entries, FieldUdpPort);
  AppendU16(entries, 39391);

  struct Entry {
    std::uint16_t type;
    std::string text;
    std::uint32_t number;
    bool operator==(const Entry&) const = default;
  };
  std::vector<Entry> read;
  while (!entries.empty()) {
    // Emptied for each entry, since a type fills either the text or the number and the expected
    // list wants the other one blank.
    Entry e{};
    entries.erase(0, ParseAccountDataEntry(entries, e.type, e.text, e.number));
    read.push_back(e);
  }
  const std::vector<Entry> expected = {
      {2, "", 1}, {163, "Ann", 0}, {240, "127.0.0.1", 0}, {241, "", 39391}};
  EXPECT_EQ(read, expected);

  std::uint16_t type = 0;
  std::string text;
  std::uint32_t number = 0;
  // An unknown type is an error here, unlike in the account update: its size cannot be told, so
  // the entries after it could not be found. The next body has a port with one of its two bytes.
  EXPECT_THROW(ParseAccountDataEntry(Bytes({0, 200, 1}), type, text, number), MalformedBody);
  EXPECT_THROW(ParseAccountDataEntry(Bytes({0, 241, 1}), type, text, number), MalformedBody);
}

TEST(Catalogue, PositionFieldsWrapClampAndTruncate) {
  // The fraction is cut off first and the whole number then wraps into 16 bits: 70000.7 becomes
  // 70000 and then 4464.
  EXPECT_EQ(EncodePositionAxis(70000.7), 70000 - 65536);
  EXPECT_EQ(EncodePositionAxis(-1.5), -1);
  EXPECT_EQ(EncodePositionAxis(32768.0), -32768);
  EXPECT_EQ(EncodePositionAxis(-65537.0), -1);
  // Far beyond any integer type, where a direct cast would be undefined; the value has to be
  // reduced modulo 65536 while it is still a double.
  EXPECT_EQ(EncodePositionAxis(1e300), EncodePositionAxis(std::fmod(1e300, 65536.0)));
  EXPECT_EQ(EncodePositionAxis(NAN), 0);
  // The angle wraps within one byte: 257.9 is cut to 257 and gives 1, and -1 comes round to 255.
  // Infinity has no remainder and gives 0.
  EXPECT_EQ(EncodeTheta(257.9), 1);
  EXPECT_EQ(EncodeTheta(-1.0), 255);
  EXPECT_EQ(EncodeTheta(INFINITY), 0);
  // The vertical speed is clamped and not wrapped: as a wrapped byte 200 would turn into -56 and
  // point the other way. Fractions are cut towards zero on both sides, so 5.9 and -5.9 give 5 and
  // -5.
  EXPECT_EQ(EncodeVy(200.0), 127);
  EXPECT_EQ(EncodeVy(-300.0), -128);
  EXPECT_EQ(EncodeVy(5.9), 5);
  EXPECT_EQ(EncodeVy(-5.9), -5);
  EXPECT_EQ(EncodeVy(NAN), 0);
}

}  // namespace
}  // namespace network
