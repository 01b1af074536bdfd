#include "raru/core/testing/failingallocation.h"

#include <cstdlib>
#include <new>

namespace raru::testing {

namespace {

// Per thread: a test arms the thread whose work it steps, and allocations
// of other threads go on as ever.
thread_local std::uint64_t counted = 0;
thread_local std::uint64_t failAt = 0;

void* allocate(std::size_t size) {
  ++counted;
  if (failAt != 0 && counted == failAt) {
    failAt = 0;
    throw std::bad_alloc();
  }
  if (void* memory = std::malloc(size != 0 ? size : 1)) return memory;
  throw std::bad_alloc();
}

void* allocateOrNull(std::size_t size) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void failNthAllocation(std::uint64_t nth) {
  counted = 0;
  failAt = nth;
}

std::uint64_t allocationsCounted() {
  return counted;
}

}  // namespace raru::testing

// The replacements. Every form that frees memory from the forms above
// frees with free(); the aligned forms stay the library's, and pair among
// themselves.
void* operator new(std::size_t size) {
  return raru::testing::allocate(size);
}
void* operator new[](std::size_t size) {
  return raru::testing::allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return raru::testing::allocateOrNull(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return raru::testing::allocateOrNull(size);
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete[](void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}
