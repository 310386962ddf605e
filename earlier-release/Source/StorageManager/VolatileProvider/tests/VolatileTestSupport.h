// The volatile provider tests' calls on collections and enumerations (see VolatileTestBase.h for
// the rest). Collections hold their records themselves.
#pragma once

#include <vector>

#include "VolatileTestBase.h"

class VolatileTest : public VolatileTestBase {
protected:
    // A collection under a store or, as a sub-collection, under a record.
    STM_HANDLE CreateCollection(STM_HANDLE parent, const GUID &guid)
    {
        STM_HANDLE collection = nullptr;
        EXPECT_EQ(m_Stm->CreateCollection(parent, 1, &guid, &collection), STATUS_SUCCESS);
        return collection;
    }

    // The handle records are created in: the collection itself.
    STM_HANDLE RecordsOf(STM_HANDLE collection) { return collection; }

    STATUS DeleteRecord(STM_HANDLE record) { return m_Stm->Delete(record); }

    STM_HANDLE OpenEnumeration(STM_HANDLE collection)
    {
        STM_HANDLE enumeration = nullptr;
        EXPECT_EQ(m_Stm->OpenEnumeration(collection, nullptr, 0, &enumeration), STATUS_SUCCESS);
        return enumeration;
    }

    // Enumerations start with EnumerateNext.
    STATUS FirstRecord(STM_HANDLE enumeration, STM_HANDLE *record)
    {
        return m_Stm->EnumerateNext(enumeration, record);
    }

    // Every record name an enumeration of the collection hands out, records closed again.
    std::vector<std::u16string> Enumerate(STM_HANDLE collection)
    {
        std::vector<std::u16string> names;
        STM_HANDLE enumeration = OpenEnumeration(collection);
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
