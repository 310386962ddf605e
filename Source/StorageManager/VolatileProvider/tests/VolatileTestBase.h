// Shared pieces of the volatile provider tests: a fixture that sets the provider up and tears it
// down around each test, and the calls on stores, records, values and enumerations that every
// provider table has. VolatileTestSupport.h adds those whose form is the table's own.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CountedText.h"
#include "NameCache.h"
#include "Pool.h"
#include "StmCalls.h"
#include "TraceLogTest.h"
#include "VolatileProvider.h"

inline GUID MakeGuid(uint32_t first, uint8_t last = 0)
{
    return GUID{first, 0x1111, 0x2222, {0, 1, 2, 3, 4, 5, 6, last}};
}

class VolatileTestBase : public TraceLogTest {
protected:
    void SetUp() override
    {
        TraceLogTest::SetUp();
        ASSERT_EQ(InitializeVolatileStores(), STATUS_SUCCESS);
        m_Stm = GetVolatileProvider();
    }
    void TearDown() override
    {
        UninitializeVolatileStores();
        TraceLogTest::TearDown();
    }

    // The first step of an enumeration, whose form is the table's own (VolatileTestSupport.h).
    virtual STATUS FirstRecord(STM_HANDLE enumeration, STM_HANDLE *record) = 0;

    STATUS DeleteRecord(STM_HANDLE record) { return StmDeleteRecord(m_Stm, record); }

    STM_HANDLE OpenEnumeration(STM_HANDLE records)
    {
        STM_HANDLE enumeration = nullptr;
        EXPECT_EQ(StmOpenEnumeration(m_Stm, records, &enumeration), STATUS_SUCCESS);
        return enumeration;
    }

    // Every record name an enumeration hands out, records closed again.
    std::vector<std::u16string> Enumerate(STM_HANDLE records)
    {
        std::vector<std::u16string> names;
        STM_HANDLE enumeration = OpenEnumeration(records);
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

    STM_HANDLE OpenStore(const GUID &guid)
    {
        uint8_t created = 0;
        STM_HANDLE store = nullptr;
        EXPECT_EQ(m_Stm->OpenStore(&guid, &created, &store), STATUS_SUCCESS);
        return store;
    }

    STATUS CreateRecord(STM_HANDLE partition, const std::u16string &name, STM_HANDLE *record)
    {
        UNICODE_STRING text = Name(name);
        uint8_t created = 0;
        return m_Stm->CreateRecord(partition, &text, 1, record, &created);
    }

    STATUS Write(STM_HANDLE record, const std::u16string &attribute, const std::string &value)
    {
        UNICODE_STRING text = Name(attribute);
        RecordDescriptorEntry entry{const_cast<char *>(value.data()), uint32_t(value.size()), 0, 0};
        return m_Stm->WriteAttribute(record, &text, &entry);
    }

    // The value, or the read's failure as text.
    std::string Read(STM_HANDLE record, const std::u16string &attribute, uint32_t capacity = 256)
    {
        UNICODE_STRING text = Name(attribute);
        std::string buffer(capacity, '\0');
        RecordDescriptorEntry entry{buffer.data(), capacity, 0, 0};
        STATUS status = m_Stm->ReadAttribute(record, &text, &entry);
        if (QV_FAILED(status)) {
            return "failed " + std::to_string(uint32_t(status)) + " length " +
                   std::to_string(entry.ValueLength);
        }
        return buffer.substr(0, entry.ValueLength);
    }

    // Records made by CreateNamedRecord carry their name in attribute "n"; others give "".
    std::u16string NameOf(STM_HANDLE record)
    {
        std::string value = Read(record, u"n");
        if (value.rfind("failed ", 0) == 0) {
            return u"";
        }
        return std::u16string(reinterpret_cast<const char16_t *>(value.data()), value.size() / 2);
    }

    STATUS CreateNamedRecord(STM_HANDLE partition, const std::u16string &name, STM_HANDLE *record)
    {
        STATUS status = CreateRecord(partition, name, record);
        if (QV_SUCCESS(status)) {
            status = Write(*record, u"n",
                           std::string(reinterpret_cast<const char *>(name.data()), name.size() * 2));
        }
        return status;
    }

    const STM_CALLBACKS *m_Stm = nullptr;
};
