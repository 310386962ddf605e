/*
 * Gathers firmware strings, processor facts and memory size once and then serves them by key. The
 * constructor ties each key to the address of a member, and Initialize fills those members later,
 * so lookups return pointers into the manager that last only as long as it does. One manager
 * exists per process: it is created and destroyed explicitly, and the factory only hands out
 * references to it.
 */
#include "HardwareInfoManager.h"

#include <cstring>
#include <iterator>
#include <mutex>

#include "CpuFeatures.h"
#include "HostServices.h"
#include "IErrorManager.h"
#include "Rtl.h"
#include "SmbiosStructures.h"
#include "SmbiosTable.h"
#include "StrHelp.h"
#include "Trace.h"

namespace {
constexpr uint32_t POOL_TAG_SMBIOS = PoolTag("HwSm");

// The string properties and where their SMBIOS structure keeps each: the structure type, the
// length its formatted area must exceed, and the offset of the string's index byte.
struct SmbiosString {
    uint8_t Type;
    uint8_t LongerThan;
    uint8_t Offset;
    HardwarePropertyKey Key;
};

constexpr uint8_t SMBIOS_TYPE_BIOS = 0;
constexpr uint8_t SMBIOS_TYPE_SYSTEM = 1;
constexpr uint8_t SMBIOS_TYPE_BASEBOARD = 2;
constexpr uint8_t SMBIOS_TYPE_CHASSIS = 3;
// A length above 23 covers the bytes 8 to 23, which hold the 16-byte UUID; a length above 5
// likewise covers the chassis type at offset 5.
constexpr uint8_t SYSTEM_MINIMUM = 23;
constexpr uint8_t CHASSIS_MINIMUM = 5;
constexpr uint8_t SYSTEM_UUID_OFFSET = 8;
constexpr uint8_t CHASSIS_TYPE_OFFSET = 5;

// In each row the length limit is no lower than the offset, so the index byte is inside the
// structure once the limit is passed. A new row must keep to this. The SKU has a limit of its own,
// so a shorter system structure still yields its other strings.
constexpr SmbiosString SMBIOS_STRINGS[] = {
    {SMBIOS_TYPE_BIOS, 8, 4, HW_PROPERTY_BIOS_VENDOR},
    {SMBIOS_TYPE_BIOS, 8, 5, HW_PROPERTY_BIOS_VERSION},
    {SMBIOS_TYPE_BIOS, 8, 8, HW_PROPERTY_BIOS_RELEASE_DATE},
    {SMBIOS_TYPE_SYSTEM, SYSTEM_MINIMUM, 4, HW_PROPERTY_SYSTEM_MANUFACTURER},
    {SMBIOS_TYPE_SYSTEM, SYSTEM_MINIMUM, 5, HW_PROPERTY_SYSTEM_PRODUCT},
    {SMBIOS_TYPE_SYSTEM, SYSTEM_MINIMUM, 7, HW_PROPERTY_SYSTEM_SERIAL},
    {SMBIOS_TYPE_SYSTEM, 25, 25, HW_PROPERTY_SYSTEM_SKU},
    {SMBIOS_TYPE_BASEBOARD, 5, 4, HW_PROPERTY_BOARD_MANUFACTURER},
    {SMBIOS_TYPE_BASEBOARD, 5, 5, HW_PROPERTY_BOARD_PRODUCT},
    {SMBIOS_TYPE_CHASSIS, CHASSIS_MINIMUM, 4, HW_PROPERTY_CHASSIS_MANUFACTURER},
};

// The process's manager, and the lock that keeps the factory from referencing one being destroyed.
std::mutex g_ManagerLock;
// Holds the creation reference and is read and changed only under the lock above.
HardwareInfoManager *g_Manager = nullptr;

void ReportEntryPointWithoutAnchor()
{
    auto *errorManager = static_cast<IErrorManager *>(HostServices::GetErrorManager(IID_IErrorManager));
    if (errorManager != nullptr) {
        errorManager->ReportError(HWIM_ERROR_FACILITY, STATUS_QV_SMBIOS_ENTRY_POINT, 0, HWIM_ERROR_LINE, 0, 0,
                                  0);
    }
}
} // namespace

HardwareInfoManager::HardwareInfoManager(void *owner) : ObjectBase(owner)
{
    m_ZeroBufferAddress = reinterpret_cast<uintptr_t>(m_ZeroBuffer);
    // This key has a null value and size 0, so a lookup that passes size 0 succeeds and yields
    // null.
    Publish(HW_PROPERTY_NONE, nullptr, 0);
    Publish(HW_PROPERTY_SYSTEM_UUID, m_SystemUuid, sizeof(m_SystemUuid));
    for (const SmbiosString &string : SMBIOS_STRINGS) {
        // The slot's size is that of the UNICODE_STRING, not of its text, so it is right even
        // before the string is filled in.
        Publish(string.Key, &m_Strings[string.Key], sizeof(UNICODE_STRING));
    }
    for (uint32_t key = HW_PROPERTY_HYPERVISOR; key <= HW_PROPERTY_RESERVED_18; ++key) {
        Publish(key, &m_FeatureBytes[key - HW_PROPERTY_HYPERVISOR], 1);
    }
    Publish(HW_PROPERTY_CPU_VENDOR, &m_CpuVendor, sizeof(m_CpuVendor));
    Publish(HW_PROPERTY_CPU_FEATURES, &m_CpuFeatures, sizeof(m_CpuFeatures));
    Publish(HW_PROPERTY_CHASSIS_TYPE, &m_ChassisType, sizeof(m_ChassisType));
    Publish(HW_PROPERTY_CPU_SIGNATURE, &m_CpuSignature, sizeof(m_CpuSignature));
    Publish(HW_PROPERTY_MICROCODE_SIGNATURE, &m_MicrocodeSignature, sizeof(m_MicrocodeSignature));
    Publish(HW_PROPERTY_ZERO_BUFFER_ADDRESS, &m_ZeroBufferAddress, sizeof(m_ZeroBufferAddress));
    Publish(HW_PROPERTY_UNSUPPORTED_QUERY, &m_UnsupportedQuery, sizeof(m_UnsupportedQuery));
    PublishTotalMemory();
}

// The string buffers belong to the manager, and clients reach them through the slots, so they are
// freed only with the last reference.
HardwareInfoManager::~HardwareInfoManager()
{
    for (UNICODE_STRING &string : m_Strings) {
        RtlFreeUnicodeString(&string);
    }
}

// Keeps the address and copies nothing, so the value must live as long as the manager. The key is
// not checked and must be below HW_PROPERTY_COUNT.
void HardwareInfoManager::Publish(uint32_t key, const void *value, uint64_t size)
{
    m_Slots[key] = {value, size, true};
}

// A failure to read the SMBIOS data is logged but does not stop the rest: its properties keep
// their initial values, while the processor and memory properties are still filled in.
STATUS HardwareInfoManager::Initialize()
{
    const HardwareSources &sources = CurrentHardwareSources();
    STATUS status = ExtractSmbiosData(sources);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_HARDWARE_INFO, "Failed to query SMBIOS data: %!STATUS!", status);
    }

    CpuFacts cpu = ReadCpuFacts(sources);
    m_CpuVendor = cpu.Vendor;
    m_CpuFeatures = cpu.Features;
    m_CpuSignature = cpu.Signature;
    // Keys 10 to 18: one mask bit each, or always 0.
    constexpr int NONE = -1;
    // The position here is the key minus HW_PROPERTY_HYPERVISOR, so the order must follow the
    // keys. Key 12, for example, is entry 2 and becomes bit 49 of the mask, as a byte of 0 or 1.
    constexpr int featureBits[] = {CPU_FEATURE_HYPERVISOR,
                                   NONE,
                                   CPU_FEATURE_VMX,
                                   CPU_FEATURE_AVX,
                                   CPU_FEATURE_BIT_60,
                                   CPU_FEATURE_BIT_54,
                                   CPU_FEATURE_SGX,
                                   CPU_FEATURE_MPX,
                                   NONE};
    static_assert(std::size(featureBits) == sizeof(m_FeatureBytes));
    for (size_t i = 0; i < std::size(featureBits); ++i) {
        m_FeatureBytes[i] = featureBits[i] != NONE ? (m_CpuFeatures >> featureBits[i] & 1) : 0;
    }

    // The platform query behind this property does not exist here.
    m_UnsupportedQuery = UINT64_MAX;

    QueryTotalMemory(sources);
    return STATUS_SUCCESS;
}

// Reads the table in two calls: the first has no buffer and only learns the size, so
// STATUS_BUFFER_TOO_SMALL is the answer that leads on to the second. A machine without a table
// counts as success and leaves the firmware properties as they were.
STATUS HardwareInfoManager::ExtractSmbiosData(const HardwareSources &sources)
{
    uint32_t size = 0;
    STATUS status = ReadSmbiosTable(sources, nullptr, &size);
    if (status == STATUS_NOT_FOUND) {
        return STATUS_SUCCESS;
    }
    if (status == STATUS_REVISION_MISMATCH) {
        ReportEntryPointWithoutAnchor();
        return STATUS_SUCCESS;
    }
    if (status != STATUS_BUFFER_TOO_SMALL) {
        QV_TRACE(TRACE_ERROR, FAC_HARDWARE_INFO, "SMBIOS Tables returned strange status: %!STATUS!", status);
        return status;
    }
    auto *table = static_cast<uint8_t *>(AllocatePool(PagedPool, size, POOL_TAG_SMBIOS));
    if (table == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_HARDWARE_INFO, "No space to allocate SMBIOS Tables");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = ReadSmbiosTable(sources, table, &size);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_HARDWARE_INFO, "SMBIOS Tables could not be queried status: %!STATUS!",
                 status);
    } else if (size != 0) {
        // Every string then ends inside the table.
        table[size - 1] = 0;
        // Reached only for a size above 0, since size - 1 would otherwise wrap round to an index
        // far outside the buffer. The text is converted into buffers of its own, so the table can
        // be freed right afterwards.
        ExtractFromTable(table, size);
    }
    FreePool(table, POOL_TAG_SMBIOS);
    return status;
}

void HardwareInfoManager::ExtractFromTable(const uint8_t *table, size_t size)
{
    const uint8_t *end = table + size;
    for (uint8_t type = SMBIOS_TYPE_BIOS; type <= SMBIOS_TYPE_CHASSIS; ++type) {
        SmbiosStructure structure{};
        // A missing structure type costs only its own properties; the other types are still
        // searched.
        if (!FindSmbiosStructure(table, size, type, &structure)) {
            continue;
        }
        for (const SmbiosString &field : SMBIOS_STRINGS) {
            const char *text = nullptr;
            size_t length = 0;
            // The length test must come before the read of the index byte. A system structure of
            // length 25 passes the limit of 23 for the manufacturer but not that of 25 for the
            // SKU, whose byte would be the first one past its end.
            if (field.Type == type && structure.Length > field.LongerThan &&
                QV_SUCCESS(LocateString(structure.Start[field.Offset], structure, end, &text, &length))) {
                SetString(field.Key, text, length);
            }
        }
        if (type == SMBIOS_TYPE_SYSTEM && structure.Length > SYSTEM_MINIMUM) {
            std::memcpy(m_SystemUuid, structure.Start + SYSTEM_UUID_OFFSET, sizeof(m_SystemUuid));
        }
        if (type == SMBIOS_TYPE_CHASSIS && structure.Length > CHASSIS_MINIMUM) {
            m_ChassisType = structure.Start[CHASSIS_TYPE_OFFSET];
        }
    }
}

// A string that cannot be converted stays empty (the conversion logs why).
void HardwareInfoManager::SetString(uint32_t key, const char *text, size_t length)
{
    // Converts into a local first, so a failure leaves the stored string untouched. On success the
    // old buffer is freed and the new one passes to m_Strings, which the destructor frees. The
    // length test keeps the cast to 32 bits from cutting it short.
    UNICODE_STRING converted{};
    if (length <= UINT32_MAX && QV_SUCCESS(UTF8StringToUnicodeString(&converted, text, ULONG(length)))) {
        RtlFreeUnicodeString(&m_Strings[key]);
        m_Strings[key] = converted;
    }
}

// The size is read and written: the caller passes the size it expects. An unknown key gives a null
// value and leaves the size alone.
STATUS HardwareInfoManager::GetProperty(uint32_t key, const void **value, uint64_t *size)
{
    if (key >= HW_PROPERTY_COUNT || !m_Slots[key].Published) {
        *value = nullptr;
        return STATUS_QV_UNKNOWN_HARDWARE_PROPERTY;
    }
    const Slot &slot = m_Slots[key];
    *value = slot.Value;
    // The value pointer is already set here, so a mismatch still tells the caller everything.
    // Asking for a one-byte feature property with size 4 gives the pointer, size 1 and
    // STATUS_INFO_LENGTH_MISMATCH.
    if (*size != slot.Size) {
        *size = slot.Size;
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    return STATUS_SUCCESS;
}

// Looks up every item even after a failure and returns the last failure, or success if there was
// none. Statuses of success, mismatch, success thus return the mismatch. With a count of 0 the
// initial unknown-property status is returned.
STATUS HardwareInfoManager::GetProperties(uint32_t count, HardwarePropertyItem *items)
{
    STATUS result = STATUS_QV_UNKNOWN_HARDWARE_PROPERTY;
    STATUS lastFailure = STATUS_SUCCESS;
    for (uint32_t i = 0; i < count; ++i) {
        HardwarePropertyItem &item = items[i];
        item.Status = GetProperty(item.Key, item.Value, &item.Size);
        result = item.Status;
        if (QV_FAILED(item.Status)) {
            lastFailure = item.Status;
        }
    }
    return QV_FAILED(lastFailure) ? lastFailure : result;
}

STATUS CreateHardwareInfoManager(HardwareInfoManager **manager)
{
    *manager = nullptr;
    // Held through Initialize as well, so the factory cannot hand out a manager that is only
    // partly filled in.
    std::lock_guard<std::mutex> lock(g_ManagerLock);
    if (g_Manager != nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    auto *created = new HardwareInfoManager(nullptr);
    if (created == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    g_Manager = created;
    STATUS status = created->Initialize();
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_HARDWARE_INFO, "HW Feature Manager Initialization failed.");
        // Cleared before the reference is dropped, so that no pointer to a destroyed manager
        // remains and a later call can try again.
        g_Manager = nullptr;
        created->Release();
        return status;
    }
    *manager = created;
    // The caller's pointer carries no reference of its own; the only one belongs to g_Manager
    // until DestroyHardwareInfoManager drops it.
    return STATUS_SUCCESS;
}

void DestroyHardwareInfoManager()
{
    HardwareInfoManager *manager = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_ManagerLock);
        manager = g_Manager;
        g_Manager = nullptr;
    }
    // Released outside the lock, after the pointer was taken away under it. Clients that still
    // hold references keep the manager alive, and a second call finds null and does nothing.
    if (manager != nullptr) {
        manager->Release();
    }
}

// Never creates a manager, so it fails before CreateHardwareInfoManager and after the destruction.
// The reference is added under the lock; otherwise the last one could be dropped between the null
// check and the call.
STATUS HardwareInfoManagerFactory(ComponentContext *, IObject **object)
{
    std::lock_guard<std::mutex> lock(g_ManagerLock);
    if (g_Manager == nullptr) {
        *object = nullptr;
        return STATUS_UNSUCCESSFUL;
    }
    *object = ReferenceInterface(g_Manager);
    return STATUS_SUCCESS;
}
