// Rule store files: any content, read through the store's own path-based reader from an
// in-memory file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

#include "NetContainStore.h"
#include "StrHelp.h"

namespace {

// Each input replaces the content of one memory file, which LoadNetworkContainRulesFrom then opens
// by path. The file and its converted path are built on the first run and kept for the life of the
// process.
struct MemoryFile {
    int File = -1;
    PUNICODE_STRING Path = nullptr;

    MemoryFile()
    {
        File = memfd_create("networkcontainstore", MFD_CLOEXEC);
        char path[64];
        int length = std::snprintf(path, sizeof(path), "/proc/self/fd/%d", File);
        if (File < 0 || QV_FAILED(ConvertUTF8ToUnicodeString(&Path, path, ULONG(length)))) {
            std::abort();
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static MemoryFile s_File;
    // Truncating first keeps the tail of a longer earlier input out of this one.
    if (ftruncate(s_File.File, 0) != 0 || pwrite(s_File.File, data, size, 0) != ssize_t(size)) {
        std::abort();
    }
    void *body = nullptr;
    uint32_t length = 0, count = 0, version = 0;
    STATUS status = LoadNetworkContainRulesFrom(s_File.Path, &body, &length, &count, &version);
    if (QV_SUCCESS(status) && body != nullptr) {
        // The length must be exactly what the rule count calls for, and with 16 more bytes still
        // fit in the input.
        if (NfreRulesBufferSize(count) != length || length + 16 > size) {
            std::abort();
        }
        FreePool(body, NETCONTAIN_STORE_POOL_TAG);
    }
    return 0;
}
