// The syscalls text as the telemetry source reads it: at most 512 bytes of anything, ended where
// the read ended; a text that parses names only known counters, none of them negative.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "SyscallCounts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char text[513] = {};
    std::memcpy(text, data, size < 512 ? size : 512);
    int64_t counts[SYSCALL_COUNTER_COUNT] = {};
    if (QV_SUCCESS(ParseSyscallCounts(text, counts))) {
        for (int64_t count : counts) {
            if (count < 0) {
                std::abort();
            }
        }
    }
    return 0;
}
