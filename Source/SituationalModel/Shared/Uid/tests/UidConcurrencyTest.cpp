/*
 * Runs one shared service from several threads at once and checks what must hold whatever the
 * interleaving. RunThreads releases its threads together, so the calls overlap as much as
 * possible. The tests cover threads asking for the same new id, many allocations racing a reader
 * of the stored watermark, and lookups racing replacement, ending and a change of the committed
 * source.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <set>
#include <thread>
#include <vector>

#include "UidTestSupport.h"

using namespace UidTesting;

namespace {

class UidConcurrencyTest : public UidTest {
protected:
    // The service pointer is fetched here, on one thread, because Service() fills its cache
    // without a lock. A skip in the base SetUp only leaves that function, hence the check.
    void SetUp() override
    {
        UidTest::SetUp();
        if (!IsSkipped()) {
            StartService();
            m_Service = Service();
        }
    }

    // The lambda may capture the barrier and body by reference because every thread is joined
    // before this returns; n is copied, since the loop changes it.
    template <typename Body> void RunThreads(int count, Body body)
    {
        std::barrier start(count);
        std::vector<std::thread> threads;
        for (int n = 0; n < count; ++n) {
            threads.emplace_back([&, n] {
                start.arrive_and_wait();
                body(n);
            });
        }
        for (std::thread &thread : threads) {
            thread.join();
        }
    }

    UidState *m_Service = nullptr;
};

TEST_F(UidConcurrencyTest, ThreadsAskingForOneNewIdGetOneUid)
{
    constexpr int kThreads = 8;
    std::vector<uint64_t> uids(kThreads);
    RunThreads(kThreads, [&](int n) {
        EXPECT_EQ(m_Service->GetUidForId(FIELD_UPID, EVENT_OTHER, 4242, &uids[n]), STATUS_SUCCESS);
    });
    for (uint64_t uid : uids) {
        EXPECT_EQ(uid, uids[0]);
    }
    // Counter 1 here and 2 for the next id show that the seven other threads used up no counter
    // value.
    EXPECT_EQ(CounterOf(uids[0]), 1u);
    uint64_t next = 0;
    ASSERT_EQ(m_Service->GetUidForId(FIELD_UPID, EVENT_OTHER, 4243, &next), STATUS_SUCCESS);
    EXPECT_EQ(CounterOf(next), 2u);
}

TEST_F(UidConcurrencyTest, ConcurrentRaisesNeverLowerTheStoredWatermark)
{
    // 6 * 1500 = 9000 allocations cross the watermarks 4096 and 8192 but stay below 12288.
    constexpr int kAllocators = 6;
    constexpr uint64_t kEach = 1500;
    std::vector<std::vector<uint64_t>> uids(kAllocators);
    std::atomic<bool> done{false};
    std::atomic<int> finished{0};
    RunThreads(kAllocators + 1, [&](int n) {
        if (n == kAllocators) {
            // Watches the stored value while the others allocate.
            uint64_t seen = 0;
            while (!done.load()) {
                uint64_t now = StoredWatermark(u"NP");
                EXPECT_GE(now, seen);
                seen = now;
            }
            return;
        }
        uint16_t field = n % 2 == 0 ? FIELD_UPID : FIELD_PARENT_UPID; // both class 2
        for (uint64_t i = 0; i < kEach; ++i) {
            uint64_t uid = 0;
            // The thread number in the upper half keeps ids distinct between threads, so each call
            // allocates.
            ASSERT_EQ(m_Service->GetUidForId(field, EVENT_OTHER, uint64_t(n) << 32 | i, &uid),
                      STATUS_SUCCESS);
            uids[n].push_back(uid);
        }
        if (++finished == kAllocators) {
            done = true;
        }
    });
    std::set<uint64_t> counters;
    for (const auto &list : uids) {
        for (uint64_t uid : list) {
            counters.insert(CounterOf(uid));
        }
    }
    ASSERT_EQ(counters.size(), kAllocators * kEach);
    EXPECT_EQ(*counters.rbegin(), kAllocators * kEach);
    EXPECT_EQ(StoredWatermark(u"NP"), 12288u); // raised at 4096 and at 8192
}

TEST_F(UidConcurrencyTest, LookupsRaceReplacementsEndsAndCommits)
{
    constexpr uint32_t EVENT_NEW = 0x32000001;
    constexpr uint32_t EVENT_END = 0x308004BA;
    m_Source.Set(EVENT_NEW, FIELD_UPID, 0x08);
    m_Source.Set(EVENT_END, FIELD_UPID, 0x04);
    TableSource second;
    second.Set(EVENT_NEW, FIELD_UPID, 0x08);
    second.Set(EVENT_END, FIELD_UPID, 0x04);
    Attach(&second);
    constexpr int kThreads = 8;
    RunThreads(kThreads, [&](int n) {
        // Sixteen ids are shared by all threads, and the event rotates between replace, end and
        // plain lookup.
        for (uint64_t i = 0; i < 400; ++i) {
            uint64_t id = i % 16;
            uint64_t uid = 0;
            uint32_t event = (i + n) % 3 == 0 ? EVENT_NEW : ((i + n) % 3 == 1 ? EVENT_END : EVENT_OTHER);
            if (n == 0 && i % 50 == 0) {
                // Both sources hold the same table, so switching between them must not change a
                // result.
                UidCommitDispositions(i % 100 == 0 ? &second : &m_Source);
            }
            EXPECT_EQ(m_Service->GetUidForId(FIELD_UPID, event, id, &uid), STATUS_SUCCESS);
            UidLookup lookup = {};
            STATUS status = m_Service->GetIdForUid(2, uid, &lookup);
            if (status == STATUS_SUCCESS) {
                EXPECT_EQ(lookup.Id, id);
                EXPECT_EQ(lookup.Uid, uid);
            } else {
                EXPECT_EQ(status, STATUS_NOT_FOUND); // evicted meanwhile
            }
        }
    });
    // Every replaced or ended unique id was queued; each eviction threw one event with its id.
    std::set<uint64_t> reaped;
    for (const ThrownEvent &event : ThrownEvents()) {
        // A failed insert would mean one unique id was reaped twice.
        EXPECT_TRUE(reaped.insert(event.Field2).second);
    }
    EXPECT_FALSE(reaped.empty());
    // second is a local that dies before TearDown, so it has to be detached here.
    Detach(&second);
}

} // namespace
