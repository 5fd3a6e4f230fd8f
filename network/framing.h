// Turning a Command into bytes on the stream and back.
//
// frame  = stuff(packet) + 0x7E
// packet = header + body
//        | 0xF0 + u16 length + lz4 block(header + body)   (bodies of 100+ bytes)
//        | 0xF1 + AES-CFB(either of the above)            (encrypted, version 1)
//        | 0xF1 + AES-GCM(either) + 16-byte tag           (encrypted, version 2)
//
// Received frames are hostile input: every decoding step checks its bounds
// and a bad frame throws MalformedFrame instead of reaching the handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "network/command.h"

class Encrypter;

namespace network {

constexpr char kDelimiter = 0x7E;
constexpr char kEscape = 0x7D;
// Bodies shorter than this never go through the compressor.
constexpr std::size_t kCompressionThreshold = 100;
// The length field of a compressed packet is 16 bits: longer messages go plain.
constexpr std::size_t kMaxCompressedMessage = 0xFFFF;
// Bytes the receiver keeps while waiting for a delimiter.
constexpr std::size_t kMaxReceiveBuffer = 1 << 20;

class MalformedFrame : public std::runtime_error {
 public:
  explicit MalformedFrame(const std::string& what) : std::runtime_error(what) {}
};

// A frame that fails authentication, or a plain one where only sealed frames
// may come: somebody else's bytes are in the stream, so the session must end.
class RejectedFrame : public MalformedFrame {
 public:
  explicit RejectedFrame(const std::string& what) : MalformedFrame(what) {}
};

// Escapes 0x7E and 0x7D as 0x7D, byte ^ 0x20.
std::string Stuff(const std::string& packet);
// The reverse; a trailing lone 0x7D is dropped.
std::string Unstuff(const std::string& frame);

// The whole frame for `command`, delimiter included. With an encrypter the
// packet is encrypted (advancing its outgoing cipher state).
std::string SerializeFrame(const Command& command, Encrypter* encrypter);
// The two steps of SerializeFrame: the packet before encryption (plain, or
// compressed where that pays), the same for every receiver, so a broadcast
// makes it once; and the frame of such a packet.
std::string PlainPacket(const Command& command);
std::string FramePacket(const std::string& packet, Encrypter* encrypter);

// Decodes one frame given without its delimiter. A 0xF1 packet is decrypted
// with `decrypter` in any mode. The result has an empty session and
// `encrypted` set when the frame carried the marker. Throws MalformedFrame for
// a packet that is empty after unstuffing, decryption or decompression, or
// whose LZ4 block does not decode to exactly the announced length; with
// authenticated frames, RejectedFrame for a sealed packet that does not open
// and for a plain one once sealed input is expected.
Command DeserializeFrame(const std::string& frame, Encrypter& decrypter);

// Cuts a received byte stream into frames.
class FrameCutter {
 public:
  explicit FrameCutter(std::size_t max_buffered = kMaxReceiveBuffer);

  // Appends received bytes and returns every frame they complete, in stream
  // order, without delimiters; empty frames (two delimiters in a row) are
  // returned too. When more than max_buffered bytes are left waiting for a
  // delimiter they are dropped and overflowed() turns true for good.
  std::vector<std::string> Feed(const char* data, std::size_t size);

  bool overflowed() const { return overflowed_; }
  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::size_t max_buffered_;
  std::string buffer_;
  bool overflowed_ = false;
};

}  // namespace network
