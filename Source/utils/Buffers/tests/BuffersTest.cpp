/*
 * Checks counted buffers, the one-time capture of caller data and the rounding of lengths to
 * 64-byte cache lines. Allocation failures are injected through PoolFaults: a test arms a fault
 * just before the call it is meant for and calls Reset afterwards, so that later allocations
 * succeed again. The table-driven tests also pin down what is left in the outputs after a failure.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "CacheAligned.h"
#include "CountedBuffer.h"
#include "MarshaledBuffer.h"

namespace {
TEST(CountedBuffers, AllocateCompareFree)
{
    CountedBuffer *a = AllocateCountedBuffer(5);
    CountedBuffer *b = AllocateCountedBuffer(5);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->Length, 5u);
    // Header and payload share one allocation, with the bytes directly behind the struct, so the
    // single FreePool on the header below releases both.
    EXPECT_EQ(a->Data, reinterpret_cast<uint8_t *>(a + 1));
    std::memcpy(a->Data, "abcde", 5);
    std::memcpy(b->Data, "abcdf", 5);
    EXPECT_FALSE(EqualCountedBuffers(a, b));
    b->Data[4] = 'e';
    EXPECT_TRUE(EqualCountedBuffers(a, b));
    // The first four bytes still match, so only the differing lengths, 5 and 4, can make the
    // result false.
    b->Length = 4;
    EXPECT_FALSE(EqualCountedBuffers(a, b));
    FreePool(a, COUNTED_BUFFER_TAG);
    FreePool(b, COUNTED_BUFFER_TAG);

    PoolFaults::FailTag(COUNTED_BUFFER_TAG);
    EXPECT_EQ(AllocateCountedBuffer(1), nullptr);
    PoolFaults::Reset();

    // Here the header lives on the stack and only Data comes from the pool, so FreeCountedBuffer
    // must not free the header itself.
    CountedBuffer separate{3, static_cast<uint8_t *>(AllocatePool(NonPagedPool, 3, COUNTED_BUFFER_TAG))};
    FreeCountedBuffer(&separate);
    EXPECT_EQ(separate.Data, nullptr);
    EXPECT_EQ(separate.Length, 0u);
}

TEST(Marshal, CopiesOnceAndOwnsTheCopy)
{
    char caller[] = "payload";
    MarshaledBuffer holder(caller, sizeof(caller));
    EXPECT_EQ(holder.Current, caller);
    ASSERT_EQ(Marshal(&holder), STATUS_SUCCESS);
    const void *copy = holder.Current;
    EXPECT_NE(copy, caller);
    // Changing the caller's array after the capture shows that the holder no longer reads from it.
    caller[0] = 'X';
    EXPECT_EQ(std::memcmp(copy, "payload", sizeof(caller)), 0);
    ASSERT_EQ(Marshal(&holder), STATUS_SUCCESS);
    EXPECT_EQ(holder.Current, copy) << "a second capture copies nothing";
}

TEST(Marshal, FailuresAreStoredAndRepeated)
{
    struct Case {
        const char *Name;
        const void *Data;
        uint32_t Size;
        bool FailAllocation;
        STATUS Status;
        uint32_t SizeAfter;
    };
    static const char bytes[] = "abc";
    const Case cases[] = {
        {"size 0 clears the pointer", bytes, 0, false, STATUS_SUCCESS, 0},
        {"null data with a size", nullptr, 4, false, STATUS_INVALID_PARAMETER, 4},
        {"allocation failure", bytes, 3, true, STATUS_INSUFFICIENT_RESOURCES, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        MarshaledBuffer holder(c.Data, c.Size);
        if (c.FailAllocation) {
            // Armed after the holder is built, so the failure falls on the copy that Marshal
            // makes.
            PoolFaults::FailNth(1);
        }
        EXPECT_EQ(Marshal(&holder), c.Status);
        PoolFaults::Reset();
        EXPECT_EQ(holder.Size, c.SizeAfter);
        EXPECT_FALSE(holder.IsCopy());
        // Reset has already run, so a retried allocation would succeed here; getting the failure
        // again proves that the stored status is returned.
        EXPECT_EQ(Marshal(&holder), c.Status) << "the stored status comes back";
        if (QV_SUCCESS(c.Status)) {
            EXPECT_EQ(holder.Current, nullptr);
        }
    }
}

TEST(CacheAligned, LengthsAndAddresses)
{
    struct Case {
        uint32_t Length;
        STATUS Status;
        uint32_t Aligned;
    };
    // 0xFFFFFFC0 is the largest multiple of 64 in 32 bits; rounding 0xFFFFFFC1 up would need 2^32.
    const Case cases[] = {
        {0, STATUS_SUCCESS, 0},
        {1, STATUS_SUCCESS, 64},
        {64, STATUS_SUCCESS, 64},
        {65, STATUS_SUCCESS, 128},
        {0xFFFFFFC0, STATUS_SUCCESS, 0xFFFFFFC0},
        {0xFFFFFFC1, STATUS_INTEGER_OVERFLOW, 0},
    };
    for (const Case &c : cases) {
        uint32_t aligned = 0;
        EXPECT_EQ(QvGetCacheAlignedElementLength(c.Length, &aligned), c.Status) << c.Length;
        if (QV_SUCCESS(c.Status)) {
            EXPECT_EQ(aligned, c.Aligned) << c.Length;
        }
    }

    // The address is only used for arithmetic and is never dereferenced. An element of 80 bytes
    // takes 128, so element 3 starts at 384, and index 0x2000000 gives 128 x 2^25 = 2^32.
    auto *base = reinterpret_cast<uint8_t *>(uintptr_t(0x10000));
    EXPECT_EQ(QvGetCacheAlignedElementAddress(base, 80, 3), base + 384);
    EXPECT_EQ(QvGetCacheAlignedElementAddress(base, 80, 0x2000000), nullptr) << "offset beyond 32 bits";
    EXPECT_EQ(QvGetCacheAlignedElementAddressUnsafe(base, 128, 2), base + 256);

    uint32_t total = 0;
    EXPECT_EQ(QvGetCacheBufferAlignedLength(100, 10, &total), STATUS_SUCCESS);
    EXPECT_EQ(total, 1280u);
    EXPECT_EQ(QvGetCacheBufferAlignedLength(100, 0x2000000, &total), STATUS_INTEGER_OVERFLOW);
    // This one overflows while the element length is being rounded, before the count of 1 matters.
    EXPECT_EQ(QvGetCacheBufferAlignedLength(0xFFFFFFF0, 1, &total), STATUS_INTEGER_OVERFLOW);

    void *buffer = QvAllocateCacheAligned(NonPagedPool, 1000, PoolTag("CaTs"));
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(uintptr_t(buffer) % 64, 0u);
    std::memset(buffer, 0, 1000);
    QvFreeCacheAligned(buffer, PoolTag("CaTs"));
}
} // namespace
