// Pool allocation: every block carries a four-character tag. In user mode both pool types come
// from the C heap; the type is kept for parity with the kernel modules.
//
// Allocation failure is a status, never an exception: AllocatePool returns null (logged once)
// and callers turn that into STATUS_INSUFFICIENT_RESOURCES (STATUS_NO_MEMORY in the Rtl layer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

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

// Object allocation: every class allocates through these, under the object tag. A failed
// allocation yields null, and because PoolAllocated's operators are noexcept a new-expression
// then yields null too without running the constructor; callers report
// STATUS_INSUFFICIENT_RESOURCES.
void *PoolNew(size_t size);
void *PoolNewPaged(size_t size, uintptr_t extra);
void *PoolNewArray(size_t size);
void *PlacementNew(size_t size, void *address);
void PoolDelete(void *block);

// Base for classes whose instances live in the pool: new Foo, new (PagedPool) Foo, new Foo[n] and
// placement new all go through the allocation operators above.
struct PoolAllocated {
    static void *operator new(size_t size) noexcept { return PoolNew(size); }
    static void *operator new(size_t size, POOL_TYPE type) noexcept
    {
        return type == PagedPool ? PoolNewPaged(size, 0) : PoolNew(size);
    }
    static void *operator new[](size_t size) noexcept { return PoolNewArray(size); }
    static void *operator new(size_t size, void *address) noexcept { return PlacementNew(size, address); }
    static void operator delete(void *block) noexcept { PoolDelete(block); }
    static void operator delete[](void *block) noexcept { PoolDelete(block); }
};

// The common copy routine: plain memcpy, the two ranges must not overlap.
inline void RtlCopyMemory(void *destination, const void *source, size_t length)
{
    std::memcpy(destination, source, length);
}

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

// Test support: blocks of a tag allocated and not yet freed under that tag, and the bytes they
// take from the heap, for up to four tags at a time, counted from the Watch on.
namespace PoolTagCounts {
// False when four tags are watched already.
bool Watch(uint32_t tag);
int64_t Outstanding(uint32_t tag);
// The most blocks of the tag outstanding at once since the Watch.
int64_t Peak(uint32_t tag);
int64_t OutstandingBytes(uint32_t tag);
// Stops watching every tag.
void Reset();
} // namespace PoolTagCounts
