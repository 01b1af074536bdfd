#pragma once

#include <cstdint>

// Allocations that fail on demand, for tests of what running out of memory
// does: the test programs that link failingallocation.cpp replace the
// global operator new and delete (the plain and array forms, throwing and
// not, sized and not) with ones over malloc and free that count, per
// thread, and can fail one allocation with std::bad_alloc. Unarmed, they
// allocate as the library's do. Test code.
namespace raru::testing {

// From now on, the `nth` allocation through operator new on the calling
// thread (1: the next one) throws std::bad_alloc (a nothrow form returns
// null), once; the count of allocations starts again at 0. 0 only restarts
// the count, failing none.
void failNthAllocation(std::uint64_t nth);

// The allocations through operator new on the calling thread since the
// last failNthAllocation (the failed one included).
std::uint64_t allocationsCounted();

}  // namespace raru::testing
