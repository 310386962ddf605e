/*
 * Holds one boot id for the process behind a mutex. InitializeBootId fills it through ReadBootId,
 * and GetBootId copies it out, giving zeros if nothing has filled it yet.
 */
#include "BootId.h"

#include <x86intrin.h>

#include <cstring>
#include <mutex>

#include "HostIds.h"

namespace {
std::mutex g_BootIdMutex;
uint8_t g_BootId[CLOUD_ID_SIZE];
} // namespace

void ReadBootId(const char *path, uint8_t (&id)[CLOUD_ID_SIZE])
{
    GUID guid;
    if (QV_SUCCESS(FileUuidToGuid(path, &guid))) {
        static_assert(sizeof(guid) == CLOUD_ID_SIZE);
        std::memcpy(id, &guid, sizeof(guid));
        return;
    }
    // The counter takes bytes 0 to 7 and the memset leaves 8 to 15 zero.
    uint64_t counter = __rdtsc();
    std::memset(id, 0, CLOUD_ID_SIZE);
    std::memcpy(id, &counter, sizeof(counter));
}

void InitializeBootId()
{
    // Held across the read, so concurrent first callers cannot replace each other's id.
    std::lock_guard<std::mutex> lock(g_BootIdMutex);
    static const uint8_t zero[CLOUD_ID_SIZE] = {};
    if (std::memcmp(g_BootId, zero, CLOUD_ID_SIZE) == 0) {
        ReadBootId(KERNEL_BOOT_ID_PATH, g_BootId);
    }
}

void GetBootId(uint8_t (&id)[CLOUD_ID_SIZE])
{
    std::lock_guard<std::mutex> lock(g_BootIdMutex);
    std::memcpy(id, g_BootId, CLOUD_ID_SIZE);
}
