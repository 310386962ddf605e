// Hardware facts by numbered key: the SMBIOS strings and system UUID, the CPU vendor, feature
// mask and signature, and the total memory, collected once when the hardware information
// manager starts. Each key has a fixed size that is part of the interface; string keys hold a
// counted UTF-16 string (an absent string is empty, with a null buffer).
#pragma once

#include <cstdint>

#include "ObjectBase.h"

// A key the table does not have.
inline constexpr STATUS STATUS_QV_UNKNOWN_HARDWARE_PROPERTY = MakeStatus(0xE0040012);

enum HardwarePropertyKey : uint32_t {
    HW_PROPERTY_NONE = 0,                 // size 0, no value
    HW_PROPERTY_SYSTEM_UUID = 1,          // 16 raw bytes, zero when absent
    HW_PROPERTY_CHASSIS_MANUFACTURER = 2, // UNICODE_STRING
    HW_PROPERTY_BOARD_MANUFACTURER = 3,   // UNICODE_STRING
    HW_PROPERTY_BOARD_PRODUCT = 4,        // UNICODE_STRING
    HW_PROPERTY_SYSTEM_MANUFACTURER = 5,  // UNICODE_STRING
    HW_PROPERTY_SYSTEM_PRODUCT = 6,       // UNICODE_STRING
    HW_PROPERTY_BIOS_RELEASE_DATE = 7,    // UNICODE_STRING
    HW_PROPERTY_BIOS_VERSION = 8,         // UNICODE_STRING
    HW_PROPERTY_BIOS_VENDOR = 9,          // UNICODE_STRING
    HW_PROPERTY_HYPERVISOR = 10,          // 1 byte
    HW_PROPERTY_RESERVED_11 = 11,         // 1 byte, always 0
    HW_PROPERTY_VMX = 12,                 // 1 byte
    HW_PROPERTY_AVX = 13,                 // 1 byte
    HW_PROPERTY_MASK_BIT_60 = 14,         // 1 byte, never set
    HW_PROPERTY_MASK_BIT_54 = 15,         // 1 byte, never set
    HW_PROPERTY_SGX = 16,                 // 1 byte
    HW_PROPERTY_MPX = 17,                 // 1 byte
    HW_PROPERTY_RESERVED_18 = 18,         // 1 byte, always 0
    HW_PROPERTY_CPU_VENDOR = 19,          // int32: 0 Intel, 1 AMD, -1 other
    HW_PROPERTY_CPU_FEATURES = 20,        // uint64 feature mask
    HW_PROPERTY_CHASSIS_TYPE = 21,        // 1 byte
    HW_PROPERTY_SYSTEM_SERIAL = 22,       // UNICODE_STRING
    HW_PROPERTY_SYSTEM_SKU = 23,          // UNICODE_STRING
    HW_PROPERTY_CPU_SIGNATURE = 24,       // int32: EAX of CPUID leaf 1, -1 without leaf 1
    HW_PROPERTY_MICROCODE_SIGNATURE = 25, // uint64, a fixed value on this platform
    HW_PROPERTY_ZERO_BUFFER_ADDRESS = 26, // uint64: the address of a 48-byte zero buffer
    HW_PROPERTY_UNSUPPORTED_QUERY = 27,   // uint64: all ones (0 only before start)
    HW_PROPERTY_TOTAL_MEMORY = 28,        // uint64 bytes, 0 when unavailable
    HW_PROPERTY_COUNT = 29,
};

enum CpuVendor : int32_t {
    CPU_VENDOR_OTHER = -1,
    CPU_VENDOR_INTEL = 0,
    CPU_VENDOR_AMD = 1,
};

// One request of GetProperties: *Value receives the pointer to the stored value, Size is the
// caller's size going in and the property's size when they differ, Status the item's result.
struct HardwarePropertyItem {
    uint32_t Key;
    const void **Value;
    uint64_t Size;
    STATUS Status;
};

class IHardwareProperty : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_IHardwareProperty;

    // *value points at the stored value (null for key 0 and for a key not in the table). A size
    // other than the property's is replaced by it and answered 0xC0000004, the pointer still
    // set; a key not in the table gives 0xE0040012.
    virtual STATUS GetProperty(uint32_t key, const void **value, uint64_t *size) = 0;
    // Each item through GetProperty; the last negative item status, else the last item's
    // status; 0xE0040012 for no items.
    virtual STATUS GetProperties(uint32_t count, HardwarePropertyItem *items) = 0;

protected:
    ~IHardwareProperty() = default;
};
