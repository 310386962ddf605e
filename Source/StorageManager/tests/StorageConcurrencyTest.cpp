// Writers, readers and an enumeration on one collection at once, following the callers' rule:
// what guards a record (its partition's lock where there is one) is held exclusive for changes
// and shared for reads. Also run under
// ThreadSanitizer.
#include <atomic>
#include <set>
#include <thread>

#include "StorageTestSupport.h"

namespace {

using StorageConcurrency = StorageTest;

TEST_F(StorageConcurrency, WritersReadersAndAnEnumeration)
{
    Held<IStore> store = OpenStore(kStoreA);
    Held<ICollection> collection = OpenCollection(store.get(), kSmallCollection);
    for (int i = 0; i < 50; i++) {
        ASSERT_EQ(WriteRecord(collection.get(), "stable-" + std::to_string(i)), STATUS_SUCCESS);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<int> changes{0};

    auto writer = [&](int id) {
        for (int round = 0; !stop.load(); round++) {
            const std::string index = "churn-" + std::to_string(id) + "-" + std::to_string(round % 8);
            RecordLock lock(collection.get(), IndexEntry(index), true);
            if (Held<IRecord> record = Find(collection.get(), index)) {
                failures += QV_SUCCESS(record->Delete()) ? 0 : 1;
            } else {
                // A deleted record still held (by the enumeration's place) cannot be made again yet.
                STATUS status = WriteRecord(collection.get(), index);
                failures += QV_SUCCESS(status) || status == STATUS_KEY_DELETED ? 0 : 1;
            }
            changes++;
        }
    };
    auto reader = [&] {
        for (int round = 0; !stop.load(); round++) {
            const std::string index = "stable-" + std::to_string(round % 50);
            RecordLock lock(collection.get(), IndexEntry(index), false);
            Held<IRecord> record = Find(collection.get(), index);
            failures += record != nullptr && IndexOf(record.get()) == index ? 0 : 1;
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(writer, 1);
    threads.emplace_back(writer, 2);
    threads.emplace_back(reader);

    // The passes overlap the writers: they start once those run and go on until they did plenty.
    while (changes.load() == 0) {
        std::this_thread::yield();
    }
    for (int pass = 0; pass < 20 || changes.load() < 2000; pass++) {
        IEnumeration *opened = nullptr;
        ASSERT_EQ(collection->EnumerationOpen(&opened), STATUS_SUCCESS);
        Held<IEnumeration> enumeration(opened);
        std::multiset<std::string> stable;
        IRecord *record = nullptr;
        STATUS status = enumeration->First(&record);
        while (QV_SUCCESS(status)) {
            std::string index;
            {
                RecordLock lock(collection.get(), IndexEntry("any"), false);
                index = IndexOf(record);
            }
            if (index.rfind("stable-", 0) == 0) {
                stable.insert(index);
            }
            record->Release();
            status = enumeration->Next(&record);
        }
        ASSERT_EQ(status, STATUS_NOT_FOUND);
        ASSERT_EQ(stable.size(), 50u) << "pass " << pass;
        ASSERT_EQ(std::set<std::string>(stable.begin(), stable.end()).size(), 50u);
    }
    stop = true;
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
