// The collection-handle locks every model instance shares: which handles share a lock, that the
// exclusive holder is recorded and cleared, that SM_INVALID_HANDLE takes none, and (under
// ThreadSanitizer) that two handles sharing the last lock exclude each other.
#include <gtest/gtest.h>

#include <thread>

#include "ModelBus.h"
#include "SMCollectionLocks.h"
#include "SMHandleTable.h"

namespace {

using namespace ModelSample;

class HandleLocks : public ModelBusTest {
protected:
    void SetUp() override
    {
        ModelBusTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        // The locks live while a model instance does.
        ASSERT_EQ(Build(Source(Block())), STATUS_SUCCESS) << TraceLog();
    }

    // Whether a writer could take the handle's lock now (taken and released again at once).
    static bool Free(uint32_t handle)
    {
        QvRwLock *lock = CollectionHandleLock(handle);
        if (pthread_rwlock_trywrlock(&lock->Lock) != 0) {
            return false;
        }
        pthread_rwlock_unlock(&lock->Lock);
        return true;
    }
};

TEST_F(HandleLocks, HandlesFromTwentyOnShareTheLastLock)
{
    struct Case {
        uint32_t Held;
        uint32_t Other;
        bool Shared;
    };
    const Case cases[] = {
        {0, 1, false}, {19, 20, false}, {20, 25, true}, {25, 20, true}, {21, 0xFFFFFFFE, true},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(testing::Message() << test.Held << " and " << test.Other);
        EXPECT_EQ(CollectionHandleLock(test.Held) == CollectionHandleLock(test.Other), test.Shared);
        LockCollectionHandleExclusive(test.Held);
        EXPECT_EQ(CollectionHandleLock(test.Held)->Owner.load(), QvCurrentThreadId());
        EXPECT_EQ(Free(test.Other), !test.Shared);
        UnlockCollectionHandle(test.Held);
        EXPECT_EQ(CollectionHandleLock(test.Held)->Owner.load(), 0);
        EXPECT_TRUE(Free(test.Other));
    }
}

TEST_F(HandleLocks, ReadersShareAndTheInvalidHandleTakesNoLock)
{
    LockCollectionHandleShared(25);
    LockCollectionHandleShared(20);
    EXPECT_FALSE(Free(20));
    EXPECT_EQ(CollectionHandleLock(20)->Owner.load(), 0);
    UnlockCollectionHandle(20);
    UnlockCollectionHandle(25);
    EXPECT_EQ(CollectionHandleLock(SM_INVALID_HANDLE), nullptr);
    LockCollectionHandleExclusive(SM_INVALID_HANDLE);
    for (uint32_t handle = 0; handle < SM_HANDLE_LOCK_COUNT; handle++) {
        EXPECT_TRUE(Free(handle)) << handle;
    }
    UnlockCollectionHandle(SM_INVALID_HANDLE);
}

// A plain counter changed by two threads, one under handle 20 and one under handle 25: the count
// comes out exact and ThreadSanitizer sees no race only if the two exclude each other.
TEST_F(HandleLocks, TwentyAndTwentyFiveExcludeEachOther)
{
    constexpr uint32_t EACH = 20000;
    uint64_t counter = 0;
    auto count = [&counter](uint32_t handle) {
        for (uint32_t i = 0; i < EACH; i++) {
            LockCollectionHandleExclusive(handle);
            counter++;
            UnlockCollectionHandle(handle);
        }
    };
    std::thread a(count, 20);
    std::thread b(count, 25);
    a.join();
    b.join();
    EXPECT_EQ(counter, 2u * EACH);
}

} // namespace
