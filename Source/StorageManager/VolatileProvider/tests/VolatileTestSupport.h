// The volatile provider tests' calls on collections, partitions and enumerations (see
// VolatileTestBase.h for the rest).
#pragma once

#include <vector>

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

    STATUS DeleteRecord(STM_HANDLE record) { return m_Stm->DeleteRecord(record); }

    STM_HANDLE OpenEnumeration(STM_HANDLE partition)
    {
        STM_HANDLE enumeration = nullptr;
        EXPECT_EQ(m_Stm->OpenEnumeration(partition, 0, &enumeration), STATUS_SUCCESS);
        return enumeration;
    }

    STATUS FirstRecord(STM_HANDLE enumeration, STM_HANDLE *record)
    {
        return m_Stm->EnumerateFirst(enumeration, record);
    }

    // Every record name an enumeration of the partition hands out, records closed again.
    std::vector<std::u16string> Enumerate(STM_HANDLE partition)
    {
        std::vector<std::u16string> names;
        STM_HANDLE enumeration = OpenEnumeration(partition);
        STM_HANDLE record;
        STATUS status = FirstRecord(enumeration, &record);
        while (QV_SUCCESS(status)) {
            names.push_back(NameOf(record));
            m_Stm->CloseRecord(record);
            status = m_Stm->EnumerateNext(enumeration, &record);
        }
        EXPECT_EQ(status, STATUS_NOT_FOUND);
        m_Stm->CloseEnumeration(enumeration);
        return names;
    }
};
