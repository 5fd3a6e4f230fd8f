// A bounds-checked little-endian reader over a file image. Every read checks
// the remaining length and throws ParseError past the end; counts read from
// the file are checked against what is left before anything is allocated.
// Model files are hostile input: the parsers read through this only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include <glm/glm.hpp>

namespace kit {

class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws "too many <what> (N, at most M)" when n > most (model_limits.h).
inline uint32_t Limited(uint32_t n, uint32_t most, const char* what) {
  if (n > most)
    throw ParseError("too many " + std::string(what) + " (" + std::to_string(n) +
                     ", at most " + std::to_string(most) + ")");
  return n;
}

class ByteReader {
 public:
  ByteReader(const void* data, size_t size)
      : data_(static_cast<const uint8_t*>(data)), size_(data ? size : 0) {}

  size_t Position() const { return pos_; }
  size_t Size() const { return size_; }
  size_t Remaining() const { return size_ - pos_; }
  bool AtEnd() const { return pos_ == size_; }

  void Need(size_t n, const char* what = "data") const {
    if (n > size_ - pos_) throw ParseError(std::string("unexpected end of file in ") + what);
  }
  void Skip(size_t n, const char* what = "data") {
    Need(n, what);
    pos_ += n;
  }
  const uint8_t* Take(size_t n, const char* what = "data") {
    Need(n, what);
    const uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
  }

  uint8_t U8() { return *Take(1); }
  int8_t I8() { return static_cast<int8_t>(U8()); }
  uint16_t U16() { return Read<uint16_t>(); }
  int16_t I16() { return Read<int16_t>(); }
  uint32_t U32() { return Read<uint32_t>(); }
  int32_t I32() { return Read<int32_t>(); }
  float F32() {
    float f = Read<float>();
    // NaN and infinities would poison every later computation.
    if (!std::isfinite(f)) f = 0.0f;
    return f;
  }
  glm::vec2 Vec2() {
    float x = F32();
    return {x, F32()};
  }
  glm::vec3 Vec3() {
    float x = F32();
    float y = F32();
    return {x, y, F32()};
  }
  glm::vec4 Vec4() {
    float x = F32();
    float y = F32();
    float z = F32();
    return {x, y, z, F32()};
  }

  // A signed index of 1, 2 or 4 bytes (PMX); -1 and other negatives mean none.
  int32_t Index(int width) {
    switch (width) {
      case 1: return I8();
      case 2: return I16();
      case 4: return I32();
    }
    throw ParseError("bad index size");
  }
  // PMX vertex indices of 1 and 2 bytes are unsigned.
  int32_t VertexIndex(int width) {
    switch (width) {
      case 1: return U8();
      case 2: return U16();
      case 4: return I32();
    }
    throw ParseError("bad index size");
  }

  // A count of items of at least min_item_size bytes each that must fit in
  // what is left of the file, and be at most `most` (model_limits.h).
  uint32_t Count(size_t min_item_size, const char* what, uint32_t most = UINT32_MAX) {
    int32_t n = I32();
    if (n < 0) throw ParseError(std::string("negative count of ") + what);
    Limited(static_cast<uint32_t>(n), most, what);
    if (min_item_size && static_cast<uint64_t>(n) * min_item_size > Remaining())
      throw ParseError(std::string("count of ") + what + " exceeds the file");
    return static_cast<uint32_t>(n);
  }

  // A fixed-size field holding a NUL-terminated string (PMD, VMD).
  std::string FixedString(size_t n) {
    const uint8_t* p = Take(n, "text field");
    size_t len = 0;
    while (len < n && p[len] != 0) ++len;
    return std::string(reinterpret_cast<const char*>(p), len);
  }

 private:
  template <class T>
  T Read() {
    T v;
    std::memcpy(&v, Take(sizeof(T)), sizeof(T));
    return v;  // the targets are little-endian like the files
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Runs read, the body of a parser; a ParseError it throws gives false and
// "<format>: <reason>" in error. Other exceptions pass.
template <class Read>
bool TryParse(const char* format, std::string& error, Read&& read) {
  try {
    read();
  } catch (const ParseError& e) {
    error = std::string(format) + ": " + e.what();
    return false;
  }
  return true;
}

// CP932 (Shift-JIS) to UTF-8 through iconv. Bytes that do not convert are
// dropped; a name cut off in the middle of a character loses that character.
std::string Cp932ToUtf8(const std::string& text);
// UTF-16LE bytes to UTF-8; unpaired surrogates become U+FFFD.
std::string Utf16LeToUtf8(const uint8_t* data, size_t size);

}  // namespace kit
