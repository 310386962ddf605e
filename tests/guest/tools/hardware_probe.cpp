// hardware_probe: what the agent's hardware information manager reads on the guest's machine.
//
//   hardware_probe smbios     the SMBIOS values, one "name=value" line each (UUID as the raw
//                             bytes in hex, chassis type in decimal)
//   hardware_probe cpuflags   "flag bit" for each flag the kernel reports as CPUID does, the bit
//                             taken from the feature mask
//
// The guest suite compares them with the kernel's own reading (/sys/class/dmi/id, /proc/cpuinfo).
#include <cstdio>
#include <cstring>

#include "CpuInfoFlags.h"
#include "HardwareInfoManager.h"

namespace {
const void *Property(HardwareInfoManager *manager, uint32_t key, uint64_t size)
{
    const void *value = nullptr;
    uint64_t asked = size;
    if (manager->GetProperty(key, &value, &asked) != STATUS_SUCCESS || asked != size) {
        std::printf("error=key %u\n", key);
        return nullptr;
    }
    return value;
}

void PrintString(HardwareInfoManager *manager, const char *name, uint32_t key)
{
    const auto *string = static_cast<const UNICODE_STRING *>(Property(manager, key, sizeof(UNICODE_STRING)));
    std::printf("%s=", name);
    for (USHORT i = 0; string != nullptr && i < string->Length / 2; ++i) {
        std::putchar(string->Buffer[i] < 0x80 ? char(string->Buffer[i]) : '?');
    }
    std::putchar('\n');
}

void PrintSmbios(HardwareInfoManager *manager)
{
    const struct {
        const char *Name;
        uint32_t Key;
    } strings[] = {
        {"bios_vendor", HW_PROPERTY_BIOS_VENDOR},     {"bios_version", HW_PROPERTY_BIOS_VERSION},
        {"bios_date", HW_PROPERTY_BIOS_RELEASE_DATE}, {"sys_vendor", HW_PROPERTY_SYSTEM_MANUFACTURER},
        {"product_name", HW_PROPERTY_SYSTEM_PRODUCT}, {"product_serial", HW_PROPERTY_SYSTEM_SERIAL},
        {"product_sku", HW_PROPERTY_SYSTEM_SKU},      {"board_vendor", HW_PROPERTY_BOARD_MANUFACTURER},
        {"board_name", HW_PROPERTY_BOARD_PRODUCT},    {"chassis_vendor", HW_PROPERTY_CHASSIS_MANUFACTURER},
    };
    for (const auto &string : strings) {
        PrintString(manager, string.Name, string.Key);
    }
    const auto *uuid = static_cast<const uint8_t *>(Property(manager, HW_PROPERTY_SYSTEM_UUID, 16));
    std::printf("uuid=");
    for (int i = 0; uuid != nullptr && i < 16; ++i) {
        std::printf("%02x", uuid[i]);
    }
    std::putchar('\n');
    const auto *chassis = static_cast<const uint8_t *>(Property(manager, HW_PROPERTY_CHASSIS_TYPE, 1));
    std::printf("chassis_type=%u\n", chassis != nullptr ? *chassis : 0u);
}

void PrintCpuFlags(HardwareInfoManager *manager)
{
    const auto *mask = static_cast<const uint64_t *>(Property(manager, HW_PROPERTY_CPU_FEATURES, 8));
    for (const CpuInfoFlag &flag : CPUINFO_FLAGS) {
        std::printf("%s %u\n", flag.Name, mask != nullptr ? unsigned(*mask >> flag.MaskBit & 1) : 2u);
    }
}
} // namespace

int main(int argc, char **argv)
{
    if (argc != 2 || (std::strcmp(argv[1], "smbios") != 0 && std::strcmp(argv[1], "cpuflags") != 0)) {
        std::fprintf(stderr, "usage: hardware_probe smbios|cpuflags\n");
        return 2;
    }
    HardwareInfoManager *manager = nullptr;
    if (CreateHardwareInfoManager(&manager) != STATUS_SUCCESS) {
        std::printf("error=create\n");
        return 1;
    }
    if (std::strcmp(argv[1], "smbios") == 0) {
        PrintSmbios(manager);
    } else {
        PrintCpuFlags(manager);
    }
    DestroyHardwareInfoManager();
    return 0;
}
