// The command catalogue: every command number with its body layout, and one
// builder and one parser per command. Builders return a Command with an empty
// session. Parsers read a body in field order into their out-parameters and
// return the number of bytes they consumed; a short body throws MalformedBody.
// All numbers are big-endian; str = u32 byte count + bytes; rest = the
// remaining bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include <string_view>

#include "network/command.h"

namespace network {

enum Header : int {
  ConnectionLost = 1,            // (empty) or u32 id; local only, never sent
  ClientKeyReceived = 2,         // (empty); versions 2 and 3: str key proof
  ServerStartEncryption = 3,     // (empty)
  ClientPublicKey = 4,           // rest: DER SubjectPublicKeyInfo
  ServerCryptedKey = 5,          // str crypted key, str signature, u32 id; version 2: str nonce;
                                 // version 3: str crypted key, str server key, str signature,
                                 // u32 id, str nonce
  ServerPlayerPosition = 6,      // u32 id, u16 x, u16 y, u16 z, u8 theta, u8 vy
  ClientPlayerPosition = 7,      // u16 x, u16 y, u16 z, u8 theta, u8 vy
  ClientFingerprint = 8,         // str fingerprint (64), u32 version, u16 udp port
  ServerRequestPublicKey = 9,    // (empty)
  ServerRequestFingerprint = 10, // (empty)
  ServerAccountData = 11,        // u32 id, u32 revision, entries: u16 type + value
  ClientRequestAccountData = 12, // u32 id, u32 known revision
  ServerAccountRevision = 13,    // u32 id, u32 revision
  ServerReadLimit = 14,          // u16 bytes per second
  ServerFull = 15,               // (empty)
  ServerUnsupportedVersion = 16, // u32 accepted version
  ClientAccountUpdate = 17,      // rest: entries u16 type + value (str; u16 for 241)
  // 18 is not used.
  ClientAccountField = 19,       // u32 type, str value
  ClientJSON = 20,               // rest: JSON text (UTF-8)
  ServerJSON = 21,               // str info JSON, str JSON text
  ServerReason = 22,             // u8 ReasonCode, str text (UTF-8) to show the user
  ServerOutOfReach = 23,         // u32 id: beyond the receiver's interest radius; hidden
                                 // until his next 6. Only fronts with interest send it.
  ClientVoiceMode = 24,          // u8 VoiceMode: how this client hears voice (none until sent)
  ClientVoice = 25,              // rest: voice payload (voice.h), over TCP where UDP does not pass
  ServerVoice = 26,              // u32 speaker id, rest: voice payload; to clients in kVoiceTcp
  ClientPositionBatches = 27,    // u8 version (1): this client reads command 28
  ServerPlayerPositions = 28,    // u8 version (1), rest: command 6 bodies one after another
  // Models shared through the server, addressed by the SHA-256 of their
  // bundle (32 bytes). Only sessions that sent 29 hear field 166 and 30-34.
  ClientModelSharing = 29,       // u8 sharing version (kModelSharingVersion)
  ServerModelWant = 30,          // str hash, u32 offset: send the bundle from there
  ClientModelPiece = 31,         // str hash, u32 total, u32 offset, rest: bytes (answers 30)
  ClientModelRequest = 32,       // str hash, u32 offset: send me the bundle from there
  ServerModelPiece = 33,         // str hash, u32 total, u32 offset, rest: bytes (answers 32)
  ServerModelRefused = 34,       // str hash, u8 ModelRefusal, str text: nothing more of it
};

constexpr std::uint8_t kModelSharingVersion = 1;
// Bytes of a bundle in one piece (30/31, 32/33).
constexpr std::uint32_t kModelPieceBytes = 48 << 10;
constexpr std::size_t kModelHashBytes = 32;

// Why the server will not take or give a model (command 34).
enum ModelRefusal : std::uint8_t {
  kModelUnknown = 0,      // nobody offered it, or its owner left before it was whole
  kModelRemoved = 1,      // the operator removed it: refused to everyone from now on
  kModelTooLarge = 2,     // over max_model_bytes
  kModelMismatch = 3,     // what arrived does not hash to its name
  kModelUploadLimit = 4,  // over max_model_uploads_per_hour
  kModelBadPiece = 5,     // a piece out of order or of the wrong size
};

// The version of command 28 this side speaks.
constexpr std::uint8_t kPositionBatchVersion = 1;
// The size of one command 6 body, and so of each entry of command 28.
constexpr std::size_t kPlayerPositionBytes = 12;

// What a client asks for with command 24. Clients that never send it (older
// ones among them) get no voice at all.
enum VoiceMode : std::uint8_t {
  kVoiceOff = 0,
  kVoiceUdp = 1,  // datagrams of type 2 to where its hello came from
  kVoiceTcp = 2,  // command 26 on the session, for a client the UDP test never reached
};

// Why the server refuses or closes a session (command 22). The text is for
// the user; the code lets a client tell the cases apart. The server closes
// the connection after it. Clients that predate 22 ignore it, as they ignore
// every unknown number.
enum ReasonCode : std::uint8_t {
  kReasonOther = 0,
  kReasonFull = 1,        // the world is at capacity; after command 15
  kReasonNotInvited = 2,  // a private world whose list lacks the key
  kReasonBanned = 3,
  kReasonKicked = 4,
};

// Reserved packet markers; never command numbers.
constexpr std::uint8_t kCompressedMarker = 0xF0;
constexpr std::uint8_t kEncryptedMarker = 0xF1;

// What our client speaks and our server always accepts. Version 2 clients
// cannot tell the server from an impostor (nothing they can check signs its
// command 5); version 1 moreover shares one unauthenticated keystream
// between the directions, so its logins can be impersonated. The server
// accepts either only when told to.
constexpr std::uint32_t kProtocolVersion = 3;
constexpr std::uint32_t kProtocolVersion2 = 2;
constexpr std::uint32_t kProtocolVersion1 = 1;

// Account field types of commands 11, 17 and 19.
enum AccountFieldType : std::uint16_t {
  FieldRevision = 0,    // u32
  FieldPublicKey = 1,   // str
  FieldLogin = 2,       // u8
  FieldName = 163,      // str
  FieldTrip = 164,      // str
  FieldModelName = 165, // str
  FieldModelHash = 166, // str: 32 bytes, the SHA-256 of the model's bundle; only to 29's senders
  FieldIpAddress = 240, // str
  FieldUdpPort = 241,   // u16
};

// Position fields: the integer part modulo 65,536 read back as signed 16-bit;
// theta's low 8 bits; vy clamped to -128..127. Non-finite values give 0.
std::int16_t EncodePositionAxis(double value);
std::uint8_t EncodeTheta(double theta);
std::int8_t EncodeVy(double vy);

// 1: empty when id < 1, else u32 id.
Command BuildConnectionLost();
Command BuildConnectionLost(int id);
// An empty body gives id 0.
std::size_t ParseConnectionLost(const std::string& body, std::uint32_t& id);

// 2 (version 1), 3, 9, 10, 15: no body.
Command BuildClientKeyReceived();
// 2, versions 2 and 3: the key proof (see key_exchange.h).
Command BuildClientKeyReceived(const std::string& proof);
std::size_t ParseClientKeyReceived(const std::string& body, std::string& proof);
Command BuildServerStartEncryption();
Command BuildServerRequestPublicKey();
Command BuildServerRequestFingerprint();
Command BuildServerFull();

// 4
Command BuildClientPublicKey(const std::string& public_key_der);
std::size_t ParseClientPublicKey(const std::string& body, std::string& public_key_der);

// 5
Command BuildServerCryptedKey(const std::string& crypted_key, const std::string& signature,
                              std::uint32_t id);
std::size_t ParseServerCryptedKey(const std::string& body, std::string& crypted_key,
                                  std::string& signature, std::uint32_t& id);
// 5, version 2: the server's nonce follows the id.
Command BuildServerCryptedKey(const std::string& crypted_key, const std::string& signature,
                              std::uint32_t id, const std::string& nonce);
std::size_t ParseServerCryptedKey(const std::string& body, std::string& crypted_key,
                                  std::string& signature, std::uint32_t& id,
                                  std::string& nonce);
// 5, version 3: the server's Ed25519 public key (32 bytes) before its
// signature (64 bytes, see key_exchange.h), and the nonce after the id.
Command BuildServerCryptedKey(const std::string& crypted_key, const std::string& server_key,
                              const std::string& signature, std::uint32_t id,
                              const std::string& nonce);
std::size_t ParseServerCryptedKey(const std::string& body, std::string& crypted_key,
                                  std::string& server_key, std::string& signature,
                                  std::uint32_t& id, std::string& nonce);

// 6
Command BuildServerPlayerPosition(std::uint32_t id, std::int16_t x, std::int16_t y,
                                  std::int16_t z, std::uint8_t theta, std::int8_t vy);
std::size_t ParseServerPlayerPosition(const std::string& body, std::uint32_t& id,
                                      std::int16_t& x, std::int16_t& y, std::int16_t& z,
                                      std::uint8_t& theta, std::int8_t& vy);

// 7
Command BuildClientPlayerPosition(std::int16_t x, std::int16_t y, std::int16_t z,
                                  std::uint8_t theta, std::int8_t vy);
std::size_t ParseClientPlayerPosition(const std::string& body, std::int16_t& x,
                                      std::int16_t& y, std::int16_t& z, std::uint8_t& theta,
                                      std::int8_t& vy);

// 8
Command BuildClientFingerprint(const std::string& fingerprint, std::uint32_t version,
                               std::uint16_t udp_port);
std::size_t ParseClientFingerprint(const std::string& body, std::string& fingerprint,
                                   std::uint32_t& version, std::uint16_t& udp_port);

// 11: `data` is u32 id, u32 revision and the encoded entries, as the account
// database produces it.
Command BuildServerAccountData(const std::string& data);
// Reads id and revision; `entries` receives the rest, to be read with
// ParseAccountDataEntry.
std::size_t ParseServerAccountData(const std::string& body, std::uint32_t& id,
                                   std::uint32_t& revision, std::string& entries);
// One entry of command 11 in its field's own encoding: str fields fill `text`,
// number fields fill `number` (the other out-parameter is cleared). An
// unknown type cannot be skipped and throws MalformedBody.
std::size_t ParseAccountDataEntry(std::string_view entries, std::uint16_t& type,
                                  std::string& text, std::uint32_t& number);

// 12
Command BuildClientRequestAccountData(std::uint32_t id, std::uint32_t known_revision);
std::size_t ParseClientRequestAccountData(const std::string& body, std::uint32_t& id,
                                          std::uint32_t& known_revision);

// 13
Command BuildServerAccountRevision(std::uint32_t id, std::uint32_t revision);
std::size_t ParseServerAccountRevision(const std::string& body, std::uint32_t& id,
                                       std::uint32_t& revision);

// 14: the limit is sent modulo 65,536.
Command BuildServerReadLimit(int bytes_per_second);
std::size_t ParseServerReadLimit(const std::string& body, std::uint16_t& bytes_per_second);

// 16
Command BuildServerUnsupportedVersion(std::uint32_t accepted_version);
std::size_t ParseServerUnsupportedVersion(const std::string& body,
                                          std::uint32_t& accepted_version);

// 17: `entries` as the client's account serializer writes them.
Command BuildClientAccountUpdate(const std::string& entries);
// One entry, read the way the server reads them: a u16 type, then a str value
// for 163, 164 and 165; any other type is taken alone (value cleared), so the
// bytes after it are read as the next type.
std::size_t ParseClientAccountUpdateEntry(std::string_view entries, std::uint16_t& type,
                                          std::string& value);

// 19
Command BuildClientAccountField(std::uint32_t type, const std::string& value);
std::size_t ParseClientAccountField(const std::string& body, std::uint32_t& type,
                                    std::string& value);

// 20
Command BuildClientJSON(const std::string& json);
std::size_t ParseClientJSON(const std::string& body, std::string& json);

// 21
Command BuildServerJSON(const std::string& info_json, const std::string& json);
std::size_t ParseServerJSON(const std::string& body, std::string& info_json,
                            std::string& json);
// 22: the text is cut to kMaxReasonBytes (at a UTF-8 character boundary).
constexpr std::size_t kMaxReasonBytes = 1024;
Command BuildServerReason(ReasonCode code, const std::string& text);
std::size_t ParseServerReason(const std::string& body, std::uint8_t& code, std::string& text);

// 23
Command BuildServerOutOfReach(std::uint32_t id);
std::size_t ParseServerOutOfReach(const std::string& body, std::uint32_t& id);

// 24-26
Command BuildClientVoiceMode(VoiceMode mode);
std::size_t ParseClientVoiceMode(const std::string& body, std::uint8_t& mode);
Command BuildClientVoice(const std::string& payload);
Command BuildServerVoice(std::uint32_t speaker, const std::string& payload);
std::size_t ParseServerVoice(const std::string& body, std::uint32_t& speaker,
                             std::string& payload);

// 27-28
Command BuildClientPositionBatches();
std::size_t ParseClientPositionBatches(const std::string& body, std::uint8_t& version);
// `bodies`: command 6 bodies one after another.
Command BuildServerPlayerPositions(const std::string& bodies);
// The command 6 bodies of a command 28. Throws MalformedBody for another
// version or a length that is no whole number of entries.
std::vector<std::string> ParseServerPlayerPositions(const std::string& body);
// 29
Command BuildClientModelSharing(std::uint8_t version = kModelSharingVersion);
std::size_t ParseClientModelSharing(const std::string& body, std::uint8_t& version);
// 30 and 32: a hash and an offset.
Command BuildServerModelWant(const std::string& hash, std::uint32_t offset);
Command BuildClientModelRequest(const std::string& hash, std::uint32_t offset);
std::size_t ParseModelOffset(const std::string& body, std::string& hash, std::uint32_t& offset);
// 31 and 33: one piece of a bundle of `total` bytes.
struct ModelPiece {
  std::string hash;
  std::uint32_t total = 0;
  std::uint32_t offset = 0;
  std::string bytes;
};
Command BuildClientModelPiece(const ModelPiece& piece);
Command BuildServerModelPiece(const ModelPiece& piece);
std::size_t ParseModelPiece(const std::string& body, ModelPiece& piece);
// 34
Command BuildServerModelRefused(const std::string& hash, ModelRefusal why,
                                const std::string& text);
std::size_t ParseServerModelRefused(const std::string& body, std::string& hash,
                                    std::uint8_t& why, std::string& text);

// {"id":"12","time":"2013-01-02T03:04:05"}: the sender's id and the UTC time
// of receipt to the second, no white space.
std::string MakeJsonInfo(int id, std::chrono::system_clock::time_point time);

}  // namespace network
