// The hardware information manager ("HWIM"): one per process, made by agent start before the
// component manager and destroyed by agent stop. It reads the machine once, when it is made
// (SMBIOS strings and system UUID, CPUID vendor, feature mask and signature, total memory), and
// answers IHardwareProperty from those values afterwards, so readers on any thread need no lock.
// A source that cannot be read leaves its properties empty or at their defaults.
#pragma once

#include "ComponentModel.h"
#include "HardwareSources.h"
#include "IHardwareProperty.h"
#include "RtlTypes.h"

// Reported to the error manager when the SMBIOS entry point has neither anchor.
inline constexpr STATUS STATUS_QV_SMBIOS_ENTRY_POINT = MakeStatus(0xE0120009);
inline constexpr uint32_t HWIM_ERROR_FACILITY = 1051;
inline constexpr uint32_t HWIM_ERROR_LINE = 1177;

inline constexpr uint64_t HWIM_MICROCODE_SIGNATURE = 0xDEADBEEFBAADCAFE;
inline constexpr size_t HWIM_ZERO_BUFFER_SIZE = 48;

class HardwareInfoManager : public Implements<IHardwareProperty> {
public:
    explicit HardwareInfoManager(void *owner);
    ~HardwareInfoManager() override;

    // Reads the machine through the current hardware sources.
    STATUS Initialize();

    STATUS GetProperty(uint32_t key, const void **value, uint64_t *size) override;
    STATUS GetProperties(uint32_t count, HardwarePropertyItem *items) override;

private:
    STATUS ExtractSmbiosData(const HardwareSources &sources);
    void ExtractFromTable(const uint8_t *table, size_t size);
    void SetString(uint32_t key, const char *text, size_t length);
    void Publish(uint32_t key, const void *value, uint64_t size);
    // The total memory property (TotalMemory.cpp): its slot, and its value read from the sources.
    void PublishTotalMemory();
    void QueryTotalMemory(const HardwareSources &sources);

    // A key whose slot was never published is not in the table.
    struct Slot {
        const void *Value;
        uint64_t Size;
        bool Published;
    };
    Slot m_Slots[HW_PROPERTY_COUNT] = {};

    uint8_t m_SystemUuid[16] = {};
    UNICODE_STRING m_Strings[HW_PROPERTY_COUNT] = {}; // used at the string keys only
    uint8_t m_FeatureBytes[HW_PROPERTY_RESERVED_18 - HW_PROPERTY_HYPERVISOR + 1] = {};
    int32_t m_CpuVendor = CPU_VENDOR_OTHER;
    uint64_t m_CpuFeatures = 0;
    uint8_t m_ChassisType = 0;
    int32_t m_CpuSignature = -1;
    uint64_t m_MicrocodeSignature = HWIM_MICROCODE_SIGNATURE;
    uint64_t m_ZeroBufferAddress = 0;
    uint64_t m_UnsupportedQuery = 0;
    uint64_t m_TotalMemory = 0;
    uint8_t m_ZeroBuffer[HWIM_ZERO_BUFFER_SIZE] = {};
};

// Makes the process's manager and reads the machine: 0xC0000001 when one exists already.
STATUS CreateHardwareInfoManager(HardwareInfoManager **manager);
// Releases the process's manager (when there is one) and forgets it.
void DestroyHardwareInfoManager();

// The factory of class 1051: the existing manager with a new reference; 0xC0000001 when there is
// none.
STATUS HardwareInfoManagerFactory(ComponentContext *owner, IObject **object);
