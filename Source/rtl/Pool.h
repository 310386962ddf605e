// Pool allocation: every block carries a four-character tag. In user mode both pool types come
// from the C heap; the type is kept for parity with the kernel modules.
//
// Allocation failure is a status, never an exception: AllocatePool returns null (logged once)
// and callers turn that into STATUS_INSUFFICIENT_RESOURCES (STATUS_NO_MEMORY in the Rtl layer).
#pragma once

#include <cstddef>
#include <cstdint>

enum POOL_TYPE : uint32_t {
    NonPagedPool = 0,
    PagedPool = 1,
};

// A tag is four characters whose bytes, in memory order, spell the tag.
constexpr uint32_t PoolTag(const char (&text)[5])
{
    return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 | uint32_t(uint8_t(text[2])) << 16 |
           uint32_t(uint8_t(text[3])) << 24;
}

inline constexpr uint32_t POOL_TAG_OBJECT = PoolTag("QVOb");

void *AllocatePool(POOL_TYPE type, size_t size, uint32_t tag);
void FreePool(void *block, uint32_t tag);

// Test support: make allocations fail on purpose so failure paths can be exercised.
namespace PoolFaults {
// The Nth allocation from now fails (1 = the next one); 0 disables.
void FailNth(uint64_t n);
// Every allocation with this tag fails until cleared; 0 disables.
void FailTag(uint32_t tag);
// Clears both.
void Reset();
// Number of allocations made to fail since the last Reset.
uint64_t InjectedFailures();
} // namespace PoolFaults
