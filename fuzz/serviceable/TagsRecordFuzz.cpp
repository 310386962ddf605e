// Writes to the tags files as any holder of one could make them: the first byte picks the file
// (and whether allocations fail), then records of one length byte and that many bytes, each one
// write on the same open. A write returns its length or a negative error; a failed write leaves
// the tag tables as they were (no record applied in part); once the tables are emptied nothing
// stays allocated.
#include <cstdint>
#include <cstdlib>

#include "km_alloc.h"
#include "km_env_user.h"
#include "process_blocking.h"
#include "tags_file.h"

namespace {
void Check(bool condition)
{
    if (!condition)
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool started = [] {
        KmEnvUser_SetLogSink([](int, const char *, void *) {}, nullptr);
        ProcessBlocking_InitTables();
        return true;
    }();
    struct DebugHeapStats before, after;

    Check(started);
    if (size == 0)
        return 0;
    DebugHeapGetStats(&before);
    TagsFileState *state = ProcTagsFileOpen(data[0] % 5);
    Check(state != nullptr);
    if (data[0] & 0x80)
        KmEnvUser_FailNthAllocation(1 + (data[0] >> 3 & 7));
    size_t at = 1;
    while (at < size) {
        size_t length = data[at++];
        if (length > size - at)
            length = size - at;
        uint32_t generation = ProcessBlocking_TagGeneration();
        long result = ProcTagsFileWrite(state, data + at, length);
        Check(result == long(length) || result == -EINVAL || result == -EFAULT || result == -ENOMEM);
        if (result < 0)
            Check(ProcessBlocking_TagGeneration() == generation);
        at += length;
    }
    KmEnvUser_FailNthAllocation(0);
    ProcTagsFileClose(state);
    ProcessBlocking_ClearTables();
    DebugHeapGetStats(&after);
    Check(after.Allocs - after.Frees == before.Allocs - before.Frees);
    return 0;
}
