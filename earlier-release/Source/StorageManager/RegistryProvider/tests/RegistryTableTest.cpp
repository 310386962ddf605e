// The Registry provider's table: collections found or created, enumerations without a unique
// index, no look-ups by index.
#include "RegistryTestSupport.h"

namespace {

using RegistryTable = RegistryLoadedTest;

// Runs one collection through both the find-or-create path and the enumeration path, with records
// inserted as b then a so that insertion order and name order can be told apart.
TEST_F(RegistryTable, CollectionsFoundOrCreatedAndNoLookUpsByIndex)
{
    EXPECT_EQ(m_Stm->Revision, 1);
    EXPECT_EQ(m_Stm->FindByIndex, nullptr);
    EXPECT_EQ(m_Stm->FindFirstByIndex, nullptr);
    STM_HANDLE store = Store(1);
    GUID guid = RegistryGuid(0x10);
    STM_HANDLE collection = nullptr, same = nullptr;
    ASSERT_EQ(m_Stm->CreateCollection(store, 0, &guid, &collection), STATUS_SUCCESS);
    // The second call with the same GUID must hand back the same handle, not a second collection.
    ASSERT_EQ(m_Stm->CreateCollection(store, 0, &guid, &same), STATUS_SUCCESS);
    EXPECT_EQ(same, collection);
    Record(collection, u"b");
    Record(collection, u"a");
    EXPECT_EQ(DumpRegistry(), "S 1\n  C 10\n    R b\n    R a\n");

    // An index name without the unique flag changes nothing: every record, in the registry's order.
    UNICODE_STRING index = Name(u"a");
    struct Case {
        uint8_t unique;
        STATUS expected;
        std::u16string records;
    };
    // With unique 0 the index name is ignored and both records come back as "ba"; with unique 1
    // the open is refused and no record is read.
    const Case cases[] = {{0, STATUS_SUCCESS, u"ba"}, {1, STATUS_INVALID_PARAMETER, u""}};
    for (const Case &c : cases) {
        // Emptied for each case, so the message looked for below can only come from this case's
        // open.
        ClearTraceLog();
        STM_HANDLE enumeration = nullptr;
        ASSERT_EQ(m_Stm->OpenEnumeration(collection, &index, c.unique, &enumeration), c.expected);
        std::u16string records;
        STM_HANDLE record = nullptr;
        // A refused open leaves the handle null, so the loop is skipped and records stays empty.
        while (enumeration != nullptr && QV_SUCCESS(m_Stm->EnumerateNext(enumeration, &record))) {
            // The enumeration yields handles without names, so each candidate name is opened and
            // its handle compared with the one enumerated.
            for (const char16_t *name : {u"a", u"b"}) {
                UNICODE_STRING probe = Name(name);
                STM_HANDLE found = nullptr;
                if (QV_SUCCESS(m_Stm->OpenRecord(collection, &probe, &found)) && found == record) {
                    records += name;
                }
            }
        }
        EXPECT_EQ(records, c.records);
        if (enumeration != nullptr) {
            EXPECT_EQ(m_Stm->CloseEnumeration(enumeration), STATUS_SUCCESS);
        } else {
            EXPECT_TRUE(Logged("Unique enumerations not supported:STATUS=0xC000000D"));
        }
    }
}

} // namespace
