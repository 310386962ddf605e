// The volatile provider tests' calls on collections and the first step of an enumeration (see
// VolatileTestBase.h for the rest). Collections hold their records themselves.
#pragma once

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

    // Enumerations start with EnumerateNext.
    STATUS FirstRecord(STM_HANDLE enumeration, STM_HANDLE *record) override
    {
        return m_Stm->EnumerateNext(enumeration, record);
    }
};
