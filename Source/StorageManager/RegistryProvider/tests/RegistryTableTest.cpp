// The Registry provider's table: collections serve as their own partitions.
#include "RegistryTestSupport.h"

namespace {

using RegistryTable = RegistryLoadedTest;

TEST_F(RegistryTable, CollectionsServeAsTheirOwnPartitions)
{
    EXPECT_EQ(m_Stm->Revision, 2);
    EXPECT_EQ(m_Stm->EnumerateFirst, nullptr) << "enumerations start with EnumerateNext";
    STM_HANDLE store = Store(1);
    STM_HANDLE collection = Collection(store, 0x10);
    GUID guid = RegistryGuid(0x10);
    STM_HANDLE same = nullptr;
    // Asking for 24 partitions neither fails nor makes a second collection; the existing handle
    // comes back.
    ASSERT_EQ(m_Stm->CreateCollection(store, 0, &guid, 24, &same), STATUS_SUCCESS);
    EXPECT_EQ(same, collection) << "the partition count is not the registry's";
    STM_HANDLE partition = nullptr;
    // Index 17 is accepted and yields the collection's own handle, while a store handle is refused
    // below.
    ASSERT_EQ(m_Stm->OpenPartition(collection, 17, &partition), STATUS_SUCCESS);
    EXPECT_EQ(partition, collection);
    EXPECT_EQ(m_Stm->OpenPartition(store, 0, &partition), STATUS_INVALID_HANDLE);
    // Closing the partition must not invalidate the collection, although both are the same handle:
    // the record made next still goes into it.
    EXPECT_EQ(m_Stm->ClosePartition(collection), STATUS_SUCCESS);
    Record(collection, u"r");
    EXPECT_EQ(DumpRegistry(), "S 1\n  C 10\n    R r\n");
}

} // namespace
