// Shared pieces of the Registry provider tests: a private, empty install root per test, counted
// names, and a dump of the whole loaded tree as text, so trees are compared whole.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "CountedText.h"
#include "FileReadBack.h"
#include "PrivateInstallRoot.h"
#include "RegistryProvider.h"
#include "Rtl.h"
#include "StmCalls.h"
#include "TraceLogTest.h"

inline const std::string kRegistryPath = "/opt/Veldmark/Registry.bin";

inline GUID RegistryGuid(uint32_t first)
{
    return GUID{first, 0x0102, 0x0304, {5, 6, 7, 8, 9, 10, 11, 12}};
}

class RegistryTest : public TraceLogTest {
public:
    static void SetUpTestSuite()
    {
        TraceLogTest::SetUpTestSuite();
        ASSERT_TRUE(PrivateMounts::EnterPrivateInstallRoot());
    }

protected:
    void SetUp() override
    {
        TraceLogTest::SetUp();
        PrivateMounts::ClearPrivateInstallRoot();
        m_Stm = GetRegistryProvider();
    }
    void TearDown() override
    {
        CloseRegistryStore();
        TraceLogTest::TearDown();
    }

    STM_HANDLE Store(uint32_t id)
    {
        GUID guid = RegistryGuid(id);
        uint8_t created = 0;
        STM_HANDLE store = nullptr;
        EXPECT_EQ(m_Stm->OpenStore(&guid, &created, &store), STATUS_SUCCESS);
        return store;
    }
    STM_HANDLE Collection(STM_HANDLE store, uint32_t id, uint8_t isVolatile = 0)
    {
        GUID guid = RegistryGuid(id);
        STM_HANDLE collection = nullptr;
        EXPECT_EQ(StmOpenCollection(m_Stm, store, isVolatile, &guid, &collection), STATUS_SUCCESS);
        return collection;
    }
    STM_HANDLE Record(STM_HANDLE collection, const std::u16string &name, uint8_t isVolatile = 0)
    {
        UNICODE_STRING text = Name(name);
        STM_HANDLE record = nullptr;
        uint8_t created = 0;
        EXPECT_EQ(m_Stm->CreateRecord(collection, &text, isVolatile, &record, &created), STATUS_SUCCESS);
        return record;
    }
    STATUS Write(STM_HANDLE record, const std::u16string &name, const std::string &data)
    {
        UNICODE_STRING text = Name(name);
        RecordDescriptorEntry entry{const_cast<char *>(data.data()), uint32_t(data.size()), 0, 0};
        return m_Stm->WriteAttribute(record, &text, &entry);
    }

    const STM_CALLBACKS *m_Stm = nullptr;
};

// The same with the registry of the install directory loaded.
class RegistryLoadedTest : public RegistryTest {
protected:
    void SetUp() override
    {
        RegistryTest::SetUp();
        ASSERT_EQ(OpenDefaultRegistryStore(), STATUS_SUCCESS);
    }
};

// The loaded tree as text: one line per node, indented by depth, names as ASCII and data in hex.
std::string DumpRegistry();
// Loads the file at kRegistryPath, dumps it, and closes the registry again.
std::string LoadAndDump();
