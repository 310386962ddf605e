// Forks, thread starts (through the fork probe, or as the kernel starts its own workers
// without it), execs (whole, failed after the check, or without a check), exits,
// allocation failures and raw writes to the signal file, in any order, as processes and a
// writer holding the file could make them. Input: records of one control byte (bits 0-2:
// the event; bits 3-7: which live task) and, for a signal write, a length byte and that many
// bytes. No lineage ends twice; when every process has exited nothing remains tracked, and
// once the contexts are dropped nothing but the tables' own memory stays allocated. (The
// tables start once: their 512 KiB id bitmap would dominate each run.)
#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include "context_tracking.h"
#include "exec_context.h"
#include "fake_serviceable_kernel.h"
#include "km_alloc.h"
#include "km_env_user.h"
#include "process_world.h"
#include "qv_port.h"
#include "tgid_context.h"

namespace {
constexpr size_t kMaxTasks = 64;

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

// Every lineage ends at most once.
void CheckExits(FakeServiceableKernel &kernel)
{
    std::set<uint32_t> ended;
    for (const auto &exit : kernel.Exits())
        Check(ended.insert(exit.first).second);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FakeServiceableKernel kernel;
    static const bool started = [] {
        KmEnvUser_SetLogSink([](int, const char *, void *) {}, nullptr);
        Check(TgidContextState_Initialize() == 0 && ExecContextState_Initialize() == 0);
        Check(QvPortOpen(&g_UsermodePort, 1) == 0);
        QvPort_RegisterAgent(kernel.Bind(1), 1);
        return true;
    }();
    ProcessWorld world;
    std::vector<SimTask *> tasks;
    struct DebugHeapStats before, after;

    Check(started);
    kernel.ClearMessages();
    DebugHeapGetStats(&before);
    tasks.push_back(&world.Existing(1, 0, 1));
    tasks.push_back(&world.Existing(10, 1, 10));
    tasks.push_back(&world.ExistingThread(*tasks.back()));
    Check(world.Seed() == 0);

    size_t at = 0;
    while (at < size) {
        const uint8_t control = data[at++];
        std::vector<SimTask *> live;
        for (SimTask *task : tasks)
            if (task->Alive)
                live.push_back(task);
        if (live.empty())
            break;
        SimTask &task = *live[(control >> 3) % live.size()];

        switch (control & 7) {
        case 0:
            if (tasks.size() < kMaxTasks)
                tasks.push_back(&world.Fork(task));
            break;
        case 1:
            if (tasks.size() < kMaxTasks)
                tasks.push_back(control & 0x80 ? &world.KernelWorker(task) : &world.Clone(task));
            break;
        case 2:
            world.Exec(task);
            break;
        case 3:
            world.ExecCheckOnly(task);
            break;
        case 4:
            world.ExecProbeOnly(task);
            break;
        case 5:
            world.Exit(task);
            break;
        case 6: {
            const size_t length = at < size ? data[at++] % 16 : 0;
            const size_t available = size - at < length ? size - at : length;
            const long result = ExecContextState_Write(data + at, available, control >> 7);
            Check(result == 8 || result == -EINVAL || result == -ESRCH);
            at += available;
            break;
        }
        default:
            KmEnvUser_FailNthAllocation(1 + (control >> 3) % 3);
            break;
        }
    }
    KmEnvUser_FailNthAllocation(0);

    world.ExitAll();
    CheckExits(kernel);
    Check(RemainingContexts(TgidContextState_ShowAll) == 0);
    Check(RemainingContexts(ExecContextState_ShowAll) == 0);
    Check(kernel.OtherMessages() == 0);
    ContextTracking_DisableEnd();
    DebugHeapGetStats(&after);
    Check(after.Allocs - after.Frees == before.Allocs - before.Frees);
    return 0;
}
