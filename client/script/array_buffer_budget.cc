/*
 * Charges each ArrayBuffer's length to an atomic counter before taking memory from the C heap, and
 * gives the charge back when the allocation fails or the buffer is freed.
 */
#include "client/script/array_buffer_budget.h"

#include <cstdlib>

// Backing stores may be freed on V8's background threads, hence the atomic.
bool ArrayBufferBudget::Reserve(size_t length) {
  size_t used = used_.load();
  do {
    // Subtracting used from the limit cannot wrap, while adding a huge length to used could.
    if (length > limit_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + length));
  return true;
}

void* ArrayBufferBudget::Allocate(size_t length) {
  if (!Reserve(length)) return nullptr;
  void* data = std::calloc(length ? length : 1, 1);
  if (!data) used_ -= length;
  return data;
}

void* ArrayBufferBudget::AllocateUninitialized(size_t length) {
  if (!Reserve(length)) return nullptr;
  void* data = std::malloc(length ? length : 1);
  if (!data) used_ -= length;
  return data;
}

void ArrayBufferBudget::Free(void* data, size_t length) {
  if (!data) return;
  std::free(data);
  used_ -= length;
}
