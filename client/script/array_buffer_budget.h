// The ArrayBuffer allocator of one script environment. Typed arrays keep
// their bytes outside the V8 heap, so the heap limit does not see them; this
// allocator counts them against a budget of their own and refuses (V8 then
// throws a RangeError in the script) once the budget would be exceeded.
#pragma once

#include <atomic>
#include <cstddef>

#include <v8.h>

class ArrayBufferBudget : public v8::ArrayBuffer::Allocator {
 public:
  explicit ArrayBufferBudget(size_t limit) : limit_(limit) {}

  void* Allocate(size_t length) override;
  void* AllocateUninitialized(size_t length) override;
  void Free(void* data, size_t length) override;

  size_t used() const { return used_; }
  size_t limit() const { return limit_; }

 private:
  bool Reserve(size_t length);

  const size_t limit_;
  std::atomic<size_t> used_{0};
};
