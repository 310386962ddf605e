/*
 * Replaces the machine under the hardware information manager with fakes and reads the manager's
 * properties back for the tests. The CPUID and memory fakes are plain functions, so their answers
 * live in globals, which SetUp resets before each test. SetUp also installs a recording error
 * manager and points the hardware sources at the SMBIOS fixture; a test then adjusts the globals
 * or files and calls Create. The reading helpers go through m_Manager and need it set. TearDown
 * undoes all this and checks that no counted object is left.
 */
#include "HardwareTestSupport.h"

#include <cstring>

#include "HostServices.h"
#include "ReleaseColumn.h"

std::map<uint32_t, CpuidRegisters> g_FakeCpuidLeaves;
bool g_FakeMemoryAvailable = true;
uint64_t g_FakeMemoryBytes = 0;

namespace {
// The service hook is a plain function without a context argument, so it finds the current test's
// error manager here. The pointer owns no reference.
RecordingErrorManager *g_InstalledErrorManager = nullptr;

void *AnswerErrorManager(uint32_t interfaceId)
{
    // The cast to the interface comes before the conversion to void *, because the caller will
    // take the address as an IErrorManager, which may lie elsewhere than the start of the object.
    return interfaceId == IID_IErrorManager ? static_cast<IErrorManager *>(g_InstalledErrorManager) : nullptr;
}
} // namespace

// The subleaf is ignored, so a leaf gives the same registers for every subleaf.
void FakeCpuid(uint32_t leaf, uint32_t, CpuidRegisters *registers)
{
    auto found = g_FakeCpuidLeaves.find(leaf);
    *registers = found != g_FakeCpuidLeaves.end() ? found->second : CpuidRegisters{};
}

bool FakeTotalMemory(uint64_t *bytes)
{
    // On failure *bytes is left as it was, so the caller must supply its own value.
    if (!g_FakeMemoryAvailable) {
        return false;
    }
    *bytes = g_FakeMemoryBytes;
    return true;
}

CpuidRegisters VendorLeaf(uint32_t maximumLeaf, const char (&vendor)[13])
{
    CpuidRegisters registers{maximumLeaf, 0, 0, 0};
    // CPUID spreads the vendor text over EBX, EDX and ECX, in that order: "GenuineIntel" becomes
    // "Genu", "ineI" and "ntel". The terminator is not copied.
    std::memcpy(&registers.Ebx, vendor, 4);
    std::memcpy(&registers.Edx, vendor + 4, 4);
    std::memcpy(&registers.Ecx, vendor + 8, 4);
    return registers;
}

uint32_t RecordingErrorManager::ReportError(uint32_t facility, STATUS status, uint32_t fileId, uint32_t line,
                                            uint64_t parameter1, uint64_t parameter2, uint64_t parameter3)
{
    Reports.push_back({facility, status, fileId, line, {parameter1, parameter2, parameter3}});
    return 0;
}

void HardwareInfoTest::SetUp()
{
    // Must be taken before the error manager below is made, as TearDown expects the count to
    // return to this value.
    m_LiveAtStart = GetLiveObjectCount();
    g_FakeCpuidLeaves = {{0, VendorLeaf(1, "GenuineIntel")}, {1, CpuidRegisters{0x000906EA, 0, 0, 0}}};
    g_FakeMemoryAvailable = true;
    g_FakeMemoryBytes = 8ull << 30;
    m_ErrorManager = new RecordingErrorManager;
    g_InstalledErrorManager = m_ErrorManager;
    InstallErrorManagerService(AnswerErrorManager);
    // The sources point at path strings owned by m_Smbios, which therefore has to live as long as
    // they are in use.
    m_Sources = m_Smbios.Sources(FakeCpuid, FakeTotalMemory);
    SetHardwareSources(&m_Sources);
}

void HardwareInfoTest::TearDown()
{
    // The manager goes first, while the sources and the error service it was made with are still
    // installed. The service is then removed before its error manager is released.
    DestroyHardwareInfoManager();
    SetHardwareSources(nullptr);
    InstallErrorManagerService(nullptr);
    g_InstalledErrorManager = nullptr;
    m_ErrorManager->Release();
    EXPECT_EQ(GetLiveObjectCount(), m_LiveAtStart) << "an object outlived its test";
}

void HardwareInfoTest::Create()
{
    // A failed assertion leaves Create but not the test that called it, which would go on with the
    // m_Manager it has.
    ASSERT_EQ(CreateHardwareInfoManager(&m_Manager), STATUS_SUCCESS) << m_Trace.Text();
    ASSERT_NE(m_Manager, nullptr);
}

const void *HardwareInfoTest::Property(uint32_t key, uint64_t size)
{
    const void *value = nullptr;
    uint64_t asked = size;
    EXPECT_EQ(m_Manager->GetProperty(key, &value, &asked), STATUS_SUCCESS) << "key " << key;
    EXPECT_EQ(asked, size) << "key " << key;
    // Stands in for a null value so that Value can read through the result after a failed request.
    // It is static because its address is returned, and its 16 bytes cover the largest property.
    static const uint8_t zeros[16] = {};
    return value != nullptr ? value : zeros;
}

std::string HardwareInfoTest::String(uint32_t key)
{
    const auto *string = static_cast<const UNICODE_STRING *>(Property(key, sizeof(UNICODE_STRING)));
    std::string text;
    // Length counts bytes and each character takes two, so a Length of 8 gives four characters.
    // Narrowing to char keeps the low byte, which is enough for ASCII texts.
    for (USHORT i = 0; i < string->Length / 2; ++i) {
        text += char(string->Buffer[i]);
    }
    return text;
}

bool HardwareInfoTest::StringIsEmpty(uint32_t key)
{
    const auto *string = static_cast<const UNICODE_STRING *>(Property(key, sizeof(UNICODE_STRING)));
    // Stricter than a zero length: a missing string must have no buffer either.
    return string->Length == 0 && string->Buffer == nullptr;
}

void HardwareInfoTest::ExpectStandardValues()
{
    EXPECT_EQ(String(HW_PROPERTY_BIOS_VENDOR), kBiosVendor);
    EXPECT_EQ(String(HW_PROPERTY_BIOS_VERSION), kBiosVersion);
    EXPECT_EQ(String(HW_PROPERTY_BIOS_RELEASE_DATE), kBiosDate);
    EXPECT_EQ(String(HW_PROPERTY_SYSTEM_MANUFACTURER), kSystemManufacturer);
    EXPECT_EQ(String(HW_PROPERTY_SYSTEM_PRODUCT), kSystemProduct);
    EXPECT_EQ(String(HW_PROPERTY_SYSTEM_SERIAL), kSystemSerial);
    EXPECT_EQ(String(HW_PROPERTY_SYSTEM_SKU), kSystemSku);
    EXPECT_EQ(String(HW_PROPERTY_BOARD_MANUFACTURER), kBoardManufacturer);
    EXPECT_EQ(String(HW_PROPERTY_BOARD_PRODUCT), kBoardProduct);
    EXPECT_EQ(String(HW_PROPERTY_CHASSIS_MANUFACTURER), kChassisManufacturer);
    EXPECT_EQ(Value<uint8_t>(HW_PROPERTY_CHASSIS_TYPE), kChassisType);
    EXPECT_EQ(std::memcmp(Property(HW_PROPERTY_SYSTEM_UUID, 16), kSystemUuid, 16), 0);
}

void HardwareInfoTest::ExpectNoSmbiosValues()
{
    for (uint32_t key : {HW_PROPERTY_BIOS_VENDOR, HW_PROPERTY_BIOS_VERSION, HW_PROPERTY_BIOS_RELEASE_DATE,
                         HW_PROPERTY_SYSTEM_MANUFACTURER, HW_PROPERTY_SYSTEM_PRODUCT,
                         HW_PROPERTY_SYSTEM_SERIAL, HW_PROPERTY_SYSTEM_SKU, HW_PROPERTY_BOARD_MANUFACTURER,
                         HW_PROPERTY_BOARD_PRODUCT, HW_PROPERTY_CHASSIS_MANUFACTURER}) {
        EXPECT_TRUE(StringIsEmpty(key)) << "key " << key;
    }
    EXPECT_EQ(Value<uint8_t>(HW_PROPERTY_CHASSIS_TYPE), 0);
    const uint8_t zeros[16] = {};
    EXPECT_EQ(std::memcmp(Property(HW_PROPERTY_SYSTEM_UUID, 16), zeros, 16), 0);
}

void HardwareInfoTest::ExpectTotalMemory(uint64_t bytes)
{
    if (!EARLIER_RELEASE_BUILD) {
        EXPECT_EQ(Value<uint64_t>(HW_PROPERTY_TOTAL_MEMORY), bytes);
        return;
    }
    // In the earlier release the key has to be refused as unknown. The pointer starts non-null to
    // show that the call clears it.
    const void *value = &bytes;
    uint64_t size = sizeof(bytes);
    EXPECT_EQ(m_Manager->GetProperty(HW_PROPERTY_TOTAL_MEMORY, &value, &size),
              STATUS_QV_UNKNOWN_HARDWARE_PROPERTY);
    EXPECT_EQ(value, nullptr);
}
