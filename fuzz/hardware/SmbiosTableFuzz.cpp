// Any bytes as the SMBIOS structure table read from sysfs, behind a 64-bit entry point that
// declares the largest table: the manager reads them, never crashes or reads past them, and every
// string property it keeps is a well-formed counted string.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "HardwareInfoManager.h"

namespace {
void Check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

void NoCpuid(uint32_t, uint32_t, CpuidRegisters *registers)
{
    *registers = {};
}

bool NoMemory(uint64_t *)
{
    return false;
}

// A memory file holding the bytes, named through /proc/self/fd.
struct MemoryFile {
    explicit MemoryFile(const char *name)
        : Fd(memfd_create(name, MFD_CLOEXEC)), Path("/proc/self/fd/" + std::to_string(Fd))
    {
        Check(Fd >= 0);
    }
    void Write(const uint8_t *data, size_t size)
    {
        Check(ftruncate(Fd, 0) == 0);
        Check(size == 0 || pwrite(Fd, data, size, 0) == ssize_t(size));
    }
    int Fd;
    std::string Path;
};

const uint32_t STRING_KEYS[] = {
    HW_PROPERTY_CHASSIS_MANUFACTURER, HW_PROPERTY_BOARD_MANUFACTURER, HW_PROPERTY_BOARD_PRODUCT,
    HW_PROPERTY_SYSTEM_MANUFACTURER,  HW_PROPERTY_SYSTEM_PRODUCT,     HW_PROPERTY_BIOS_RELEASE_DATE,
    HW_PROPERTY_BIOS_VERSION,         HW_PROPERTY_BIOS_VENDOR,        HW_PROPERTY_SYSTEM_SERIAL,
    HW_PROPERTY_SYSTEM_SKU,
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static MemoryFile entryPoint("smbios_entry_point");
    static MemoryFile table("DMI");
    static const HardwareSources sources = [] {
        uint8_t entry[24] = {'_', 'S', 'M', '3', '_', 0, 24, 3};
        const uint32_t largest = 0xFFFFFFFF;
        std::memcpy(entry + 12, &largest, sizeof(largest));
        entryPoint.Write(entry, sizeof(entry));
        return HardwareSources{NoCpuid,        NoMemory,          entryPoint.Path.c_str(), table.Path.c_str(),
                               "/nonexistent", {nullptr, nullptr}};
    }();
    SetHardwareSources(&sources);
    table.Write(data, size);

    HardwareInfoManager *manager = nullptr;
    Check(CreateHardwareInfoManager(&manager) == STATUS_SUCCESS);
    for (uint32_t key : STRING_KEYS) {
        const void *value = nullptr;
        uint64_t length = sizeof(UNICODE_STRING);
        Check(manager->GetProperty(key, &value, &length) == STATUS_SUCCESS);
        const auto *string = static_cast<const UNICODE_STRING *>(value);
        Check(string->Length % 2 == 0 && string->Length <= string->MaximumLength);
        Check((string->Buffer == nullptr) == (string->Length == 0));
        for (USHORT i = 0; i < string->Length / 2; ++i) {
            Check(string->Buffer[i] != 0);
        }
    }
    DestroyHardwareInfoManager();
    return 0;
}
