// Enumerations racing deletions and creations among a collection's records, also run under
// ThreadSanitizer: every record that lives through a whole enumeration is seen exactly once, none
// twice, and the record table is never walked while another thread changes it.
#include <atomic>
#include <set>
#include <thread>

#include "VolatileTestSupport.h"

namespace {

class VolatileConcurrency : public VolatileTest {};

TEST_F(VolatileConcurrency, EnumerateWhileOthersDeleteAndCreate)
{
    STM_HANDLE store = OpenStore(MakeGuid(1));
    STM_HANDLE collection = CreateCollection(store, MakeGuid(0xE0));
    STM_HANDLE records = RecordsOf(collection);

    // Records k000..k199 stay; t-records come and go.
    std::set<std::u16string> stable;
    for (int i = 0; i < 200; i++) {
        std::u16string name = u"k" + std::u16string(1, char16_t(u'0' + i / 100)) +
                              std::u16string(1, char16_t(u'0' + i / 10 % 10)) +
                              std::u16string(1, char16_t(u'0' + i % 10));
        STM_HANDLE record;
        ASSERT_EQ(CreateNamedRecord(records, name, &record), STATUS_SUCCESS);
        m_Stm->CloseRecord(record);
        stable.insert(name);
    }

    std::atomic<bool> stop{false};
    std::atomic<int> churned{0};
    std::thread churn([&] {
        for (int round = 0; !stop.load(); round++, churned++) {
            std::u16string name = u"t" + std::u16string(1, char16_t(u'a' + round % 26));
            STM_HANDLE record;
            if (QV_SUCCESS(CreateRecord(records, name, &record))) {
                DeleteRecord(record);
                m_Stm->CloseRecord(record);
            }
        }
    });

    // The passes overlap the churn: they start once it runs and go on until it has done plenty.
    while (churned.load() == 0) {
        std::this_thread::yield();
    }
    for (int pass = 0; pass < 50 || churned.load() < 5000; pass++) {
        // Only the stable records carry a name attribute; the others read as empty.
        std::vector<std::u16string> names = Enumerate(records);
        std::multiset<std::u16string> seen(names.begin(), names.end());
        seen.erase(u"");
        ASSERT_EQ(seen, std::multiset<std::u16string>(stable.begin(), stable.end())) << "pass " << pass;
    }
    stop = true;
    churn.join();
    m_Stm->CloseCollection(collection);
    m_Stm->CloseStore(store);
}

} // namespace
