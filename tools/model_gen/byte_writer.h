// Little-endian binary output for the model, motion and image writers (and
// the tests that build such files by hand).
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace model_gen {

class ByteWriter {
 public:
  void U8(uint8_t v) { data_.push_back(static_cast<char>(v)); }
  void U16(uint16_t v) { Le(v, 2); }
  void I32(int32_t v) { Le(static_cast<uint32_t>(v), 4); }
  void U32(uint32_t v) { Le(v, 4); }
  void F32(float v) { Le(std::bit_cast<uint32_t>(v), 4); }
  template <size_t N>
  void Floats(const std::array<float, N>& v) {
    for (float f : v) F32(f);
  }
  // Bytes as they are.
  void Raw(const void* p, size_t n) { data_.append(static_cast<const char*>(p), n); }
  void Str(const std::string& s) { data_ += s; }
  // A NUL-padded field of n bytes (PMD and VMD names); longer text is cut.
  void Fixed(const std::string& s, size_t n) {
    std::string f = s.substr(0, n);
    f.resize(n, '\0');
    data_ += f;
  }
  // A PMX index of 1, 2 or 4 bytes; -1 (none) becomes all ones.
  void Index(int32_t v, int size) {
    if (size == 1) U8(static_cast<uint8_t>(v));
    else if (size == 2) U16(static_cast<uint16_t>(v));
    else I32(v);
  }

  const std::string& data() const { return data_; }
  size_t size() const { return data_.size(); }
  std::string Release() { return std::move(data_); }

 private:
  void Le(uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) data_.push_back(static_cast<char>(v >> (8 * i)));
  }

  std::string data_;
};

}  // namespace model_gen
