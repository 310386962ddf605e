// The volatile provider's five store slots: a store is found again by its GUID, a sixth is refused.
#include "VolatileTestSupport.h"

namespace {

using StoreSlots = VolatileTest;

// Uses GUIDs 0 to 4 to fill the slots. created is preset to the opposite of the value expected, so
// the check shows that OpenStore wrote it.
TEST_F(StoreSlots, FiveStoresFoundAgainByTheirGuidAndNoSixth)
{
    STM_HANDLE stores[5];
    for (uint32_t i = 0; i < 5; i++) {
        GUID guid = MakeGuid(i);
        uint8_t created = 0;
        ASSERT_EQ(m_Stm->OpenStore(&guid, &created, &stores[i]), STATUS_SUCCESS);
        EXPECT_EQ(created, 1);
    }
    GUID again = MakeGuid(2);
    uint8_t created = 1;
    STM_HANDLE same = nullptr;
    ASSERT_EQ(m_Stm->OpenStore(&again, &created, &same), STATUS_SUCCESS);
    EXPECT_EQ(created, 0);
    EXPECT_EQ(same, stores[2]);

    // Six differs from the five GUIDs in use, so only a free slot could serve it.
    GUID sixth = MakeGuid(6);
    STM_HANDLE refused = nullptr;
    EXPECT_EQ(m_Stm->OpenStore(&sixth, &created, &refused), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(Logged("No free store slot"));
    EXPECT_EQ(refused, nullptr);
    // stores[2] was opened twice and so is closed twice, once as same.
    for (STM_HANDLE store : {stores[0], stores[1], stores[2], stores[3], stores[4], same}) {
        EXPECT_EQ(m_Stm->CloseStore(store), STATUS_SUCCESS);
    }
}

} // namespace
