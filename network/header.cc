/*
 * Encodes typed values into Command bodies and decodes such bodies again. A builder starts from
 * Make and appends its fields in wire order; the matching parser takes them in the same order from
 * a Reader, whose view shrinks as fields are taken and so yields the consumed count. Field order
 * is therefore a contract between the two functions and has to change in both at once. Bodies
 * carry no field names or layout tag, so the caller picks the parser from the command number and,
 * for command 5, the protocol version. No state is kept between calls.
 */
#include "network/header.h"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace network {
namespace {

// Parsers read through a view of the body; the consumed count is what it lost.
struct Reader {
  // The view does not own the bytes, so the body has to outlive the reader. The starting size is
  // stored because taking fields shortens `rest`.
  explicit Reader(std::string_view body) : size(body.size()), rest(body) {}
  // Counts only bytes removed from `rest`. Copying the remainder out does not shorten it, which is
  // why parsers ending in an unprefixed field return body.size() instead.
  std::size_t consumed() const { return size - rest.size(); }
  std::size_t size;
  std::string_view rest;
};

// With the default empty body this makes the commands without fields, and the starting point for
// builders that append.
Command Make(Header header, std::string body = std::string()) {
  return Command(header, std::move(body));
}

}  // namespace

// Truncates toward zero, then wraps: 40000.7 becomes 40000 and is returned as -25536, while
// -70000.5 becomes -70000, then -4464.
std::int16_t EncodePositionAxis(double value) {
  if (!std::isfinite(value)) return 0;
  // The remainder is taken while the value is still a double, because converting a double outside
  // the integer's range is undefined. After fmod the magnitude is below 65,536 and the cast is
  // exact.
  const auto wrapped = static_cast<std::int64_t>(std::fmod(std::trunc(value), 65536.0));
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(wrapped));
}

// Wraps like a position axis but in 256 steps: 300.0 gives 44 and -1.5 gives 255.
std::uint8_t EncodeTheta(double theta) {
  if (!std::isfinite(theta)) return 0;
  const auto wrapped = static_cast<std::int64_t>(std::fmod(std::trunc(theta), 256.0));
  return static_cast<std::uint8_t>(wrapped);
}

std::int8_t EncodeVy(double vy) {
  // NaN has to be caught first: it fails both range tests below and would reach the cast, where
  // its result is undefined. Infinities are caught by the range tests.
  if (std::isnan(vy)) return 0;
  if (vy < -128.0) return -128;
  if (vy > 127.0) return 127;
  return static_cast<std::int8_t>(vy);
}

Command BuildConnectionLost() { return Make(ConnectionLost); }

Command BuildConnectionLost(int id) {
  Command command = Make(ConnectionLost);
  // An id below 1 leaves the body empty, which ParseConnectionLost reads back as 0, so -1 and 0
  // cannot be told apart afterwards.
  if (id >= 1) AppendU32(command.body, static_cast<std::uint32_t>(id));
  return command;
}

std::size_t ParseConnectionLost(const std::string& body, std::uint32_t& id) {
  Reader r(body);
  // Only a completely empty body stands for "no id"; one to three bytes still go to TakeU32 and
  // fail as a short body.
  id = body.empty() ? 0 : TakeU32(r.rest);
  return r.consumed();
}

Command BuildClientKeyReceived() { return Make(ClientKeyReceived); }

Command BuildClientKeyReceived(const std::string& proof) {
  Command command = Make(ClientKeyReceived);
  AppendString(command.body, proof);
  return command;
}

// The assignment happens after TakeString returns, so a short body leaves `proof` as it was.
std::size_t ParseClientKeyReceived(const std::string& body, std::string& proof) {
  Reader r(body);
  proof = TakeString(r.rest);
  return r.consumed();
}
Command BuildServerStartEncryption() { return Make(ServerStartEncryption); }
Command BuildServerRequestPublicKey() { return Make(ServerRequestPublicKey); }
Command BuildServerRequestFingerprint() { return Make(ServerRequestFingerprint); }
Command BuildServerFull() { return Make(ServerFull); }

// The key fills the whole body without a length prefix; the end of the body marks its end. Nothing
// can therefore be appended after it without changing the layout.
Command BuildClientPublicKey(const std::string& public_key_der) {
  return Make(ClientPublicKey, public_key_der);
}

// Accepts any bytes, an empty body included; whether they form a DER key is not examined here.
std::size_t ParseClientPublicKey(const std::string& body, std::string& public_key_der) {
  public_key_der = body;
  return body.size();
}

Command BuildServerCryptedKey(const std::string& crypted_key, const std::string& signature,
                              std::uint32_t id) {
  Command command = Make(ServerCryptedKey);
  AppendString(command.body, crypted_key);
  AppendString(command.body, signature);
  AppendU32(command.body, id);
  return command;
}

// Extends the version 1 body at its end, so the three-field parser can still read this one; it
// then returns a count short of the body size by the nonce and its 4-byte length.
Command BuildServerCryptedKey(const std::string& crypted_key, const std::string& signature,
                              std::uint32_t id, const std::string& nonce) {
  Command command = BuildServerCryptedKey(crypted_key, signature, id);
  AppendString(command.body, nonce);
  return command;
}

// Fields go straight into the out-parameters, so when a later one is cut off the earlier ones have
// already changed. Callers should use the results only after a normal return.
std::size_t ParseServerCryptedKey(const std::string& body, std::string& crypted_key,
                                  std::string& signature, std::uint32_t& id) {
  Reader r(body);
  crypted_key = TakeString(r.rest);
  signature = TakeString(r.rest);
  id = TakeU32(r.rest);
  return r.consumed();
}

std::size_t ParseServerCryptedKey(const std::string& body, std::string& crypted_key,
                                  std::string& signature, std::uint32_t& id,
                                  std::string& nonce) {
  Reader r(body);
  crypted_key = TakeString(r.rest);
  signature = TakeString(r.rest);
  id = TakeU32(r.rest);
  nonce = TakeString(r.rest);
  return r.consumed();
}

// Not an extension of the other two layouts: the server key sits where they have the signature.
// Read with the version 1 or 2 parser, the key would come out as the signature and the real
// signature's length prefix, 64 for a 64-byte signature, as the id.
Command BuildServerCryptedKey(const std::string& crypted_key, const std::string& server_key,
                              const std::string& signature, std::uint32_t id,
                              const std::string& nonce) {
  Command command = Make(ServerCryptedKey);
  AppendString(command.body, crypted_key);
  AppendString(command.body, server_key);
  AppendString(command.body, signature);
  AppendU32(command.body, id);
  AppendString(command.body, nonce);
  return command;
}

// Differs from the version 2 overload only by the extra string before the signature, so the number
// of out-parameters decides which layout is read.
std::size_t ParseServerCryptedKey(const std::string& body, std::string& crypted_key,
                                  std::string& server_key, std::string& signature,
                                  std::uint32_t& id, std::string& nonce) {
  Reader r(body);
  crypted_key = TakeString(r.rest);
  server_key = TakeString(r.rest);
  signature = TakeString(r.rest);
  id = TakeU32(r.rest);
  nonce = TakeString(r.rest);
  return r.consumed();
}

namespace {

// Writes 8 bytes: three 16-bit axes and two single bytes. The casts to unsigned keep the bit
// pattern, so an x of -2 travels as 0xFFFE and TakePosition turns it back into -2.
void AppendPosition(std::string& body, std::int16_t x, std::int16_t y, std::int16_t z,
                    std::uint8_t theta, std::int8_t vy) {
  AppendU16(body, static_cast<std::uint16_t>(x));
  AppendU16(body, static_cast<std::uint16_t>(y));
  AppendU16(body, static_cast<std::uint16_t>(z));
  AppendU8(body, theta);
  AppendU8(body, static_cast<std::uint8_t>(vy));
}

// Shared by commands 6 and 7. Takes 8 bytes off the caller's view and leaves any that follow.
void TakePosition(std::string_view& body, std::int16_t& x, std::int16_t& y, std::int16_t& z,
                  std::uint8_t& theta, std::int8_t& vy) {
  // Check the whole group first so that no out-parameter is half filled.
  if (body.size() < 8) throw MalformedBody("Body too short for a position");
  x = static_cast<std::int16_t>(TakeU16(body));
  y = static_cast<std::int16_t>(TakeU16(body));
  z = static_cast<std::int16_t>(TakeU16(body));
  theta = TakeU8(body);
  vy = static_cast<std::int8_t>(TakeU8(body));
}

}  // namespace

Command BuildServerPlayerPosition(std::uint32_t id, std::int16_t x, std::int16_t y,
                                  std::int16_t z, std::uint8_t theta, std::int8_t vy) {
  Command command = Make(ServerPlayerPosition);
  AppendU32(command.body, id);
  AppendPosition(command.body, x, y, z, theta, vy);
  return command;
}

std::size_t ParseServerPlayerPosition(const std::string& body, std::uint32_t& id,
                                      std::int16_t& x, std::int16_t& y, std::int16_t& z,
                                      std::uint8_t& theta, std::int8_t& vy) {
  Reader r(body);
  // 12 is the 4-byte id plus the 8-byte position. Testing it before the id is taken keeps `id`
  // unchanged on a short body, which the check inside TakePosition would come too late to do.
  // Longer bodies pass, and the returned count is still 12.
  if (body.size() < 12) throw MalformedBody("Body too short for a player position");
  id = TakeU32(r.rest);
  TakePosition(r.rest, x, y, z, theta, vy);
  return r.consumed();
}

Command BuildClientPlayerPosition(std::int16_t x, std::int16_t y, std::int16_t z,
                                  std::uint8_t theta, std::int8_t vy) {
  Command command = Make(ClientPlayerPosition);
  AppendPosition(command.body, x, y, z, theta, vy);
  return command;
}

std::size_t ParseClientPlayerPosition(const std::string& body, std::int16_t& x,
                                      std::int16_t& y, std::int16_t& z, std::uint8_t& theta,
                                      std::int8_t& vy) {
  Reader r(body);
  TakePosition(r.rest, x, y, z, theta, vy);
  return r.consumed();
}

// A 64-byte fingerprint gives a body of 74 bytes: 4 for its length, 64, then 4 for the version and
// 2 for the port.
Command BuildClientFingerprint(const std::string& fingerprint, std::uint32_t version,
                               std::uint16_t udp_port) {
  Command command = Make(ClientFingerprint);
  AppendString(command.body, fingerprint);
  AppendU32(command.body, version);
  AppendU16(command.body, udp_port);
  return command;
}

std::size_t ParseClientFingerprint(const std::string& body, std::string& fingerprint,
                                   std::uint32_t& version, std::uint16_t& udp_port) {
  Reader r(body);
  fingerprint = TakeString(r.rest);
  version = TakeU32(r.rest);
  udp_port = TakeU16(r.rest);
  return r.consumed();
}

// `data` already starts with the id and revision, so nothing is put in front of it here; adding
// them again would shift the entries for ParseServerAccountData.
Command BuildServerAccountData(const std::string& data) { return Make(ServerAccountData, data); }

std::size_t ParseServerAccountData(const std::string& body, std::uint32_t& id,
                                   std::uint32_t& revision, std::string& entries) {
  Reader r(body);
  id = TakeU32(r.rest);
  revision = TakeU32(r.rest);
  // Copies the bytes, so `entries` stays valid after `body` is gone. The entries themselves are
  // not checked until ParseAccountDataEntry reads them.
  entries.assign(r.rest);
  // The reader would report only the 8 bytes of id and revision, although the entries were handed
  // over too.
  return body.size();
}

// Meant for a loop: drop the returned count from the front of `entries` and call again until
// nothing is left, since an empty view fails at the type. A login entry of bytes 00 02 01 gives
// type 2, number 1 and a count of 3.
std::size_t ParseAccountDataEntry(std::string_view entries, std::uint16_t& type,
                                  std::string& text, std::uint32_t& number) {
  Reader r(entries);
  const std::uint16_t field = TakeU16(r.rest);
  text.clear();
  number = 0;
  // The type alone fixes the width of the value, so a new field type needs a case here before it
  // is sent; otherwise reading the account data fails at that entry.
  switch (field) {
    case FieldRevision:
      number = TakeU32(r.rest);
      break;
    case FieldLogin:
      number = TakeU8(r.rest);
      break;
    case FieldUdpPort:
      number = TakeU16(r.rest);
      break;
    case FieldPublicKey:
    case FieldName:
    case FieldTrip:
    case FieldModelName:
    case FieldModelHash:
    case FieldIpAddress:
      text = TakeString(r.rest);
      break;
    default:
      // Entries carry no overall length, so without knowing the type there is no way to find where
      // the next one starts.
      throw MalformedBody("Unknown account field type " + std::to_string(field));
  }
  // Set last, so `type` keeps its old value when the entry throws, although `text` and `number`
  // have been cleared by then.
  type = field;
  return r.consumed();
}

Command BuildClientRequestAccountData(std::uint32_t id, std::uint32_t known_revision) {
  Command command = Make(ClientRequestAccountData);
  AppendU32(command.body, id);
  AppendU32(command.body, known_revision);
  return command;
}

std::size_t ParseClientRequestAccountData(const std::string& body, std::uint32_t& id,
                                          std::uint32_t& known_revision) {
  Reader r(body);
  id = TakeU32(r.rest);
  known_revision = TakeU32(r.rest);
  return r.consumed();
}

Command BuildServerAccountRevision(std::uint32_t id, std::uint32_t revision) {
  Command command = Make(ServerAccountRevision);
  AppendU32(command.body, id);
  AppendU32(command.body, revision);
  return command;
}

std::size_t ParseServerAccountRevision(const std::string& body, std::uint32_t& id,
                                       std::uint32_t& revision) {
  Reader r(body);
  id = TakeU32(r.rest);
  revision = TakeU32(r.rest);
  return r.consumed();
}

Command BuildServerReadLimit(int bytes_per_second) {
  Command command = Make(ServerReadLimit);
  // Keeps the low 16 bits: 70000 is sent as 4464, and 65536 as 0.
  AppendU16(command.body, static_cast<std::uint16_t>(bytes_per_second));
  return command;
}

std::size_t ParseServerReadLimit(const std::string& body, std::uint16_t& bytes_per_second) {
  Reader r(body);
  bytes_per_second = TakeU16(r.rest);
  return r.consumed();
}

Command BuildServerUnsupportedVersion(std::uint32_t accepted_version) {
  Command command = Make(ServerUnsupportedVersion);
  AppendU32(command.body, accepted_version);
  return command;
}

std::size_t ParseServerUnsupportedVersion(const std::string& body,
                                          std::uint32_t& accepted_version) {
  Reader r(body);
  accepted_version = TakeU32(r.rest);
  return r.consumed();
}

Command BuildClientAccountUpdate(const std::string& entries) {
  return Make(ClientAccountUpdate, entries);
}

// A call that returns has consumed at least the 2 bytes of the type, so a loop over the entries
// always moves forward. For type 241 the count is exactly 2, and a port of 7000 behind it is seen
// by the next call as type 7000.
std::size_t ParseClientAccountUpdateEntry(std::string_view entries, std::uint16_t& type,
                                          std::string& value) {
  Reader r(entries);
  const std::uint16_t field = TakeU16(r.rest);
  value.clear();
  if (field == FieldName || field == FieldTrip || field == FieldModelName) {
    value = TakeString(r.rest);
  }
  type = field;
  return r.consumed();
}

// The type takes 4 bytes here, against 2 in the entries of commands 11 and 17, so the entry
// parsers cannot read this body.
Command BuildClientAccountField(std::uint32_t type, const std::string& value) {
  Command command = Make(ClientAccountField);
  AppendU32(command.body, type);
  AppendString(command.body, value);
  return command;
}

std::size_t ParseClientAccountField(const std::string& body, std::uint32_t& type,
                                    std::string& value) {
  Reader r(body);
  // Held in a local until the string has been read, so a truncated body changes neither
  // out-parameter.
  const std::uint32_t field = TakeU32(r.rest);
  value = TakeString(r.rest);
  type = field;
  return r.consumed();
}

// The text is the whole body, without a length prefix, and is not checked as JSON on either side.
Command BuildClientJSON(const std::string& json) { return Make(ClientJSON, json); }

std::size_t ParseClientJSON(const std::string& body, std::string& json) {
  json = body;
  return body.size();
}

Command BuildServerJSON(const std::string& info_json, const std::string& json) {
  Command command = Make(ServerJSON);
  AppendString(command.body, info_json);
  AppendString(command.body, json);
  return command;
}

std::size_t ParseServerJSON(const std::string& body, std::string& info_json,
                            std::string& json) {
  Reader r(body);
  // Kept aside until the second string is read: if that one is cut short, both out-parameters
  // still have their old values.
  std::string info = TakeString(r.rest);
  json = TakeString(r.rest);
  info_json = std::move(info);
  return r.consumed();
}

// Cuts by bytes, not characters. For 1,023 ASCII letters followed by a two-byte character, the
// limit falls between its two bytes: text[1024] is a continuation byte, so the size drops to
// 1,023, where the lead byte stops the loop and the whole character is left out.
Command BuildServerReason(ReasonCode code, const std::string& text) {
  std::size_t size = std::min(text.size(), kMaxReasonBytes);
  // Back up over continuation bytes so no character is cut in half.
  if (size < text.size()) {
    while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
  }
  Command command = Make(ServerReason);
  AppendU8(command.body, code);
  AppendString(command.body, text.substr(0, size));
  return command;
}

// The code is returned as a plain byte, so a value outside ReasonCode reaches the caller, who has
// to allow for it.
std::size_t ParseServerReason(const std::string& body, std::uint8_t& code, std::string& text) {
  Reader r(body);
  const std::uint8_t value = TakeU8(r.rest);
  text = TakeString(r.rest);
  code = value;
  return r.consumed();
}

Command BuildServerOutOfReach(std::uint32_t id) {
  Command command = Make(ServerOutOfReach);
  AppendU32(command.body, id);
  return command;
}

std::size_t ParseServerOutOfReach(const std::string& body, std::uint32_t& id) {
  Reader r(body);
  id = TakeU32(r.rest);
  return r.consumed();
}

Command BuildClientVoiceMode(VoiceMode mode) {
  Command command = Make(ClientVoiceMode);
  AppendU8(command.body, mode);
  return command;
}

std::size_t ParseClientVoiceMode(const std::string& body, std::uint8_t& mode) {
  Reader r(body);
  mode = TakeU8(r.rest);
  return r.consumed();
}

// The payload is the body itself, with nothing in front; the server's counterpart adds the speaker
// id.
Command BuildClientVoice(const std::string& payload) {
  Command command = Make(ClientVoice);
  command.body = payload;
  return command;
}

Command BuildServerVoice(std::uint32_t speaker, const std::string& payload) {
  Command command = Make(ServerVoice);
  AppendU32(command.body, speaker);
  command.body += payload;
  return command;
}

// The payload is whatever follows the 4-byte id and may be empty.
std::size_t ParseServerVoice(const std::string& body, std::uint32_t& speaker,
                             std::string& payload) {
  Reader r(body);
  speaker = TakeU32(r.rest);
  payload.assign(r.rest);
  return body.size();
}

Command BuildClientPositionBatches() {
  Command command = Make(ClientPositionBatches);
  AppendU8(command.body, kPositionBatchVersion);
  return command;
}

// Passes on whatever version byte came; comparing it with kPositionBatchVersion is left to the
// caller.
std::size_t ParseClientPositionBatches(const std::string& body, std::uint8_t& version) {
  Reader r(body);
  version = TakeU8(r.rest);
  return r.consumed();
}

Command BuildClientModelSharing(std::uint8_t version) {
  Command command = Make(ClientModelSharing);
  AppendU8(command.body, version);
  return command;
}

std::size_t ParseClientModelSharing(const std::string& body, std::uint8_t& version) {
  Reader r(body);
  version = TakeU8(r.rest);
  return r.consumed();
}

// `bodies` is appended unchecked, so it must consist of whole 12-byte command 6 bodies. A stray
// byte makes ParseServerPlayerPositions reject the entire batch.
Command BuildServerPlayerPositions(const std::string& bodies) {
  Command command = Make(ServerPlayerPositions);
  command.body.reserve(1 + bodies.size());
  AppendU8(command.body, kPositionBatchVersion);
  command.body += bodies;
  return command;
}

std::vector<std::string> ParseServerPlayerPositions(const std::string& body) {
  // The empty test comes first, which also keeps size() - 1 below from wrapping around. The cast
  // makes the comparison independent of whether char is signed.
  if (body.empty() || static_cast<std::uint8_t>(body[0]) != kPositionBatchVersion) {
    throw MalformedBody("Unknown version of a position batch");
  }
  // The version byte is left out of the count: a 25-byte body holds 24 bytes, two entries. A body
  // of the version byte alone passes and gives an empty list.
  if ((body.size() - 1) % kPlayerPositionBytes != 0) {
    throw MalformedBody("Position batch of a broken length");
  }
  std::vector<std::string> bodies;
  bodies.reserve((body.size() - 1) / kPlayerPositionBytes);
  // Entries start right after the version byte, at 1, 13, 25 and so on. Each copy is exactly the
  // size ParseServerPlayerPosition requires.
  for (std::size_t at = 1; at < body.size(); at += kPlayerPositionBytes) {
    bodies.push_back(body.substr(at, kPlayerPositionBytes));
  }
  return bodies;
}

namespace {
// Commands 30 and 32 differ only in their number, so both are built here and ParseModelOffset
// reads either.
Command ModelOffset(Header header, const std::string& hash, std::uint32_t offset) {
  Command command = Make(header);
  AppendString(command.body, hash);
  AppendU32(command.body, offset);
  return command;
}
// Common body of commands 31 and 33. The bytes come last because they have no length prefix. With
// a 32-byte hash the fields before them take 44 bytes, so a full piece of 49,152 bytes makes a
// body of 49,196.
Command Piece(Header header, const ModelPiece& piece) {
  Command command = Make(header);
  AppendString(command.body, piece.hash);
  AppendU32(command.body, piece.total);
  AppendU32(command.body, piece.offset);
  command.body += piece.bytes;
  return command;
}
}  // namespace

Command BuildServerModelWant(const std::string& hash, std::uint32_t offset) {
  return ModelOffset(ServerModelWant, hash, offset);
}

Command BuildClientModelRequest(const std::string& hash, std::uint32_t offset) {
  return ModelOffset(ClientModelRequest, hash, offset);
}

std::size_t ParseModelOffset(const std::string& body, std::string& hash, std::uint32_t& offset) {
  Reader r(body);
  hash = TakeString(r.rest);
  offset = TakeU32(r.rest);
  return r.consumed();
}

Command BuildClientModelPiece(const ModelPiece& piece) { return Piece(ClientModelPiece, piece); }

Command BuildServerModelPiece(const ModelPiece& piece) { return Piece(ServerModelPiece, piece); }

// Checks only that the fields are present. Whether the hash has 32 bytes, or the offset and bytes
// fit within `total`, is not tested here. Fields are filled in place, so a throw can leave `piece`
// half updated.
std::size_t ParseModelPiece(const std::string& body, ModelPiece& piece) {
  Reader r(body);
  piece.hash = TakeString(r.rest);
  piece.total = TakeU32(r.rest);
  piece.offset = TakeU32(r.rest);
  piece.bytes.assign(r.rest);
  return body.size();
}

// Unlike BuildServerReason, this sends `text` at its full length.
Command BuildServerModelRefused(const std::string& hash, ModelRefusal why,
                                const std::string& text) {
  Command command = Make(ServerModelRefused);
  AppendString(command.body, hash);
  AppendU8(command.body, why);
  AppendString(command.body, text);
  return command;
}

std::size_t ParseServerModelRefused(const std::string& body, std::string& hash,
                                    std::uint8_t& why, std::string& text) {
  Reader r(body);
  hash = TakeString(r.rest);
  why = TakeU8(r.rest);
  text = TakeString(r.rest);
  return r.consumed();
}

std::string MakeJsonInfo(int id, std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  // gmtime_r writes into the local struct, where gmtime would use a static buffer shared between
  // threads.
  gmtime_r(&seconds, &utc);
  // A date with a four-digit year takes 19 characters and the terminator, so 32 leaves room.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  // No JSON escaping is needed: the inserted parts hold only digits, a possible minus sign and the
  // punctuation of the time format. The id is quoted, so readers get it as a string.
  return "{\"id\":\"" + std::to_string(id) + "\",\"time\":\"" + stamp + "\"}";
}

}  // namespace network
