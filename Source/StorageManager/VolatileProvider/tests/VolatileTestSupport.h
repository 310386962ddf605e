// The volatile provider tests' calls on collections and partitions, and the first step of an
// enumeration (see VolatileTestBase.h for the rest).
#pragma once

#include "VolatileTestBase.h"

class VolatileTest : public VolatileTestBase {
protected:
    STM_HANDLE CreateCollection(STM_HANDLE store, const GUID &guid, uint32_t partitions = 1)
    {
        STM_HANDLE collection = nullptr;
        EXPECT_EQ(m_Stm->CreateCollection(store, 1, &guid, partitions, &collection), STATUS_SUCCESS);
        return collection;
    }

    STM_HANDLE Partition(STM_HANDLE collection, uint32_t number = 0)
    {
        STM_HANDLE partition = nullptr;
        EXPECT_EQ(m_Stm->OpenPartition(collection, number, &partition), STATUS_SUCCESS);
        return partition;
    }

    // The handle records are created in: a collection's first partition.
    STM_HANDLE RecordsOf(STM_HANDLE collection) { return Partition(collection); }

    STATUS FirstRecord(STM_HANDLE enumeration, STM_HANDLE *record) override
    {
        return m_Stm->EnumerateFirst(enumeration, record);
    }
};
