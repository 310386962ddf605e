// A state shared by collections on several threads: taking and dropping references races safely
// while the contents are only read, and the state goes with its last holder.
#include <thread>

#include "TagTestSupport.h"

namespace {
TEST_F(TagTest, CollectionsComeAndGoOnManyThreadsWhileTheSetIsRead)
{
    ITagSet *set = NewSet({1, 2, 600, Tag(1, 1)});
    std::vector<std::thread> threads;
    std::atomic<int> misses{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const TagValue probe = t % 2 == 0 ? 600 : 2;
            for (int i = 0; i < 500; ++i) {
                ITagCollection *collection = nullptr;
                if (QV_FAILED(set->ProduceTagCollection(true, &collection))) {
                    ++misses;
                    continue;
                }
                IObject *object = nullptr;
                ITagSet *sharing = nullptr;
                if (QV_FAILED(TagSetFactory(nullptr, &object)) ||
                    QV_FAILED(QueryInterfaceAs(object, &sharing)) ||
                    QV_FAILED(sharing->PopulateByCollection(collection, true))) {
                    ++misses;
                }
                if (object != nullptr) {
                    object->Release();
                }
                if (!collection->ContainsTag(&probe)) {
                    ++misses;
                }
                // Either holder may be the last one of the two.
                if (i % 2 == 0) {
                    collection->Release();
                    sharing->Release();
                } else {
                    sharing->Release();
                    collection->Release();
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(misses, 0);
    EXPECT_EQ(Count(set), 4u);
}
} // namespace
