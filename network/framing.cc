/*
 * Turns commands into delimited byte frames and back. On the way out PlainPacket joins header and
 * body and may compress them, then FramePacket encrypts, escapes and adds the delimiter. On the
 * way in FrameCutter splits the stream at delimiters and DeserializeFrame undoes the other steps
 * in reverse. Compression comes before encryption because encrypted bytes hardly shrink. The
 * Encrypter's state advances with each frame, so frames must be sent in the order they were
 * encrypted and decoded in the order they arrive.
 */
#include "network/framing.h"

#include <lz4.h>

#include <algorithm>

#include "network/encrypter.h"
#include "network/header.h"

namespace network {

// XOR with 0x20 flips one bit, and Unstuff flips it back. This needs kEscape ^ 0x20 to differ from
// kDelimiter; otherwise an escaped byte would cut the frame.
std::string Stuff(const std::string& packet) {
  std::string out;
  out.reserve(packet.size() + packet.size() / 64 + 2);
  const char* p = packet.data();
  const char* const end = p + packet.size();
  while (p != end) {
    // Copy the run up to the next byte that needs escaping in one go.
    const char* special =
        std::find_if(p, end, [](char c) { return c == kDelimiter || c == kEscape; });
    out.append(p, special);
    if (special == end) break;
    out.push_back(kEscape);
    out.push_back(static_cast<char>(*special ^ 0x20));
    p = special + 1;
  }
  return out;
}

std::string Unstuff(const std::string& frame) {
  std::string out;
  out.reserve(frame.size());
  const char* p = frame.data();
  const char* const end = p + frame.size();
  while (p != end) {
    const char* escape = std::find(p, end, kEscape);
    out.append(p, escape);
    if (escape == end || escape + 1 == end) break;  // a trailing escape is dropped
    out.push_back(static_cast<char>(escape[1] ^ 0x20));
    p = escape + 2;
  }
  return out;
}

namespace {

// Replaces `message` by 0xF0 + u16 length + LZ4 block when that pays.
void Compress(std::string& message) {
  const int size = static_cast<int>(message.size());
  // This is LZ4's worst-case output size, so even incompressible data fits.
  std::string block(static_cast<std::size_t>(size + size / 255 + 16), '\0');
  const int compressed = LZ4_compress_default(message.data(), block.data(), size,
                                              static_cast<int>(block.size()));
  if (compressed <= 0 || compressed + 1 >= size) return;
  std::string packet;
  packet.reserve(3 + static_cast<std::size_t>(compressed));
  packet.push_back(static_cast<char>(kCompressedMarker));
  // The length field has 16 bits and the cast drops the rest; PlainPacket's size limit has to keep
  // longer messages out.
  AppendU16(packet, static_cast<std::uint16_t>(size));
  packet.append(block.data(), static_cast<std::size_t>(compressed));
  message = std::move(packet);
}

std::string Decompress(const std::string& packet) {
  if (packet.size() < 3) throw MalformedFrame("Too short compressed data");
  // High byte first: 0x01 0x2C gives 300. The unsigned casts stop bytes from 0x80 up from turning
  // negative.
  const std::size_t length = static_cast<unsigned char>(packet[1]) << 8 |
                             static_cast<unsigned char>(packet[2]);
  if (length == 0) throw MalformedFrame("Too short data");
  // The field allows at most 65535 bytes, which bounds what a tiny packet can make us allocate.
  std::string message(length, '\0');
  const int decoded = LZ4_decompress_safe(packet.data() + 3, message.data(),
                                          static_cast<int>(packet.size() - 3),
                                          static_cast<int>(length));
  if (decoded < 0 || static_cast<std::size_t>(decoded) != length) {
    throw MalformedFrame("Broken compressed data");
  }
  return message;
}

}  // namespace

std::string PlainPacket(const Command& command) {
  std::string message;
  message.reserve(command.body.size() + 1);
  message.push_back(static_cast<char>(command.header));
  message += command.body;
  if (command.body.size() >= kCompressionThreshold && message.size() <= kMaxCompressedMessage) {
    Compress(message);
  }
  return message;
}

std::string FramePacket(const std::string& packet, Encrypter* encrypter) {
  std::string frame;
  if (encrypter) {
    const std::string marker(1, static_cast<char>(kEncryptedMarker));
    // The marker goes out unencrypted so the receiver can tell the frame type. Seal also covers it
    // with the tag, so Open must be given the same byte.
    frame = Stuff(marker + (encrypter->authenticated() ? encrypter->Seal(packet, marker)
                                                       : encrypter->Encrypt(packet)));
  } else {
    frame = Stuff(packet);
  }
  // Added after stuffing, so it stays unescaped and ends the frame.
  frame.push_back(kDelimiter);
  return frame;
}

std::string SerializeFrame(const Command& command, Encrypter* encrypter) {
  return FramePacket(PlainPacket(command), encrypter);
}

Command DeserializeFrame(const std::string& frame, Encrypter& decrypter) {
  std::string packet = Unstuff(frame);
  if (packet.empty()) throw MalformedFrame("Too short data");
  Command command;
  if (static_cast<std::uint8_t>(packet[0]) == kEncryptedMarker) {
    if (decrypter.authenticated()) {
      auto opened = decrypter.Open(packet.substr(1), packet.substr(0, 1));
      if (!opened) throw RejectedFrame("Frame failed authentication");
      packet = std::move(*opened);
    } else {
      packet = decrypter.Decrypt(packet.substr(1));
    }
    command.encrypted = true;
    // Decryption can leave nothing, and the code below reads packet[0].
    if (packet.empty()) throw MalformedFrame("Too short data");
  } else if (decrypter.expects_sealed_input()) {
    throw RejectedFrame("Plain frame on an authenticated session");
  }
  // Tested after decryption, since compression is the inner layer. Hence neither marker value can
  // serve as a command number.
  if (static_cast<std::uint8_t>(packet[0]) == kCompressedMarker) {
    packet = Decompress(packet);
  }
  command.header = static_cast<unsigned char>(packet[0]);
  command.body = packet.substr(1);
  return command;
}

FrameCutter::FrameCutter(std::size_t max_buffered) : max_buffered_(max_buffered) {}

// Returns completed frames without their delimiters and keeps the unfinished rest. With | as
// delimiter, "ab|c" returns "ab", and a following "d|" returns "cd".
std::vector<std::string> FrameCutter::Feed(const char* data, std::size_t size) {
  std::vector<std::string> frames;
  const char* const end = data + size;
  // Between calls buffer_ holds no delimiter, so searching the new data is enough; a long frame
  // arriving in many pieces is not rescanned each time.
  const char* last = std::find(std::make_reverse_iterator(end),
                               std::make_reverse_iterator(data), kDelimiter).base();
  // `last` is one past the final delimiter, or `data` when there is none.
  if (last != data) {
    std::size_t start = 0;
    buffer_.append(data, last);
    for (std::size_t i = 0; i < buffer_.size(); ++i) {
      if (buffer_[i] == kDelimiter) {
        frames.emplace_back(buffer_, start, i - start);
        start = i + 1;
      }
    }
    buffer_.assign(last, end);
  } else {
    buffer_.append(data, end);
  }
  // Only the unfinished rest counts against the limit; frames already cut are still returned.
  // Dropping the rest loses the frame boundary, which overflowed_ records.
  if (buffer_.size() > max_buffered_) {
    buffer_.clear();
    overflowed_ = true;
  }
  return frames;
}

}  // namespace network
