/*
 * Collects system telemetry at intervals and throws it as events on the bus. Start arms a work
 * item without delay, and each run of CollectTelemetry first arms the next one, then reads the
 * socket call counts and throws a counters and a statistics event. ProcessEvent changes the
 * interval, which takes effect at the next re-arm. Interval, clock and time of the last good
 * collection belong to the process, not to an instance. Initialize must have succeeded before
 * Start, which uses the queue unchecked.
 */
#include "TelemetrySource.h"

#include <sys/sysinfo.h>

#include <algorithm>
#include <climits>
#include <ctime>

#include "ContextMapping.h"
#include "EventThrow.h"
#include "HostServices.h"
#include "QvFile.h"
#include "SyscallCounts.h"
#include "Trace.h"
#include "UidState.h"

namespace {
// Compared with the low 16 bits of an event ID only.
constexpr uint16_t EVENT_TYPE_SET_INTERVAL = 294;
// 24 hours.
constexpr uint32_t DEFAULT_INTERVAL_MS = 86400000;
// The longest interval in whole seconds whose milliseconds fit 32 bits.
constexpr uint32_t LONGEST_INTERVAL_S = UINT32_MAX / 1000;
// The most that is read of the file. The buffer has one byte more for the terminator.
constexpr uint32_t SYSCALLS_TEXT_BYTES = 512;
// The clock counts in units of 100 nanoseconds.
constexpr uint64_t TICKS_PER_SECOND = 10000000;

// Field IDs of both events. Accept comes before listen here but after it in SyscallCounter, so the
// two must be paired by name and never by offset.
enum TelemetryField : uint32_t {
    F_SECONDS = 1640,
    F_CONNECT = 1643,
    F_ACCEPT = 1644,
    F_LISTEN = 1645,
    F_BIND = 1646,
    F_SUCCESSFUL_CONNECT = 1647,
    F_SUCCESSFUL_ACCEPT = 1648,
    F_SUCCESSFUL_LISTEN = 1649,
    F_SUCCESSFUL_BIND = 1650,
    F_MONOTONIC_NS = 1622,
    F_PROCESSES = 1624,
    F_TOTAL_MEMORY = 1626,
    F_FREE_MEMORY = 1628,
};

const ThrowMessages COUNTERS_THROW = {FAC_EVENT_SOURCES, "Could not create PopulateEvent: %!STATUS!",
                                      "Could not fast populate TelemetryCounters: %!STATUS!"};
const ThrowMessages STATS_THROW = {FAC_EVENT_SOURCES, "Could not create PopulateEvent: %!STATUS!",
                                   "Could not fast populate TelemetryStats: %!STATUS!"};

// Process-wide: the interval the next re-arm uses, and the time of the previous good collection
// (touched by runs only, one at a time).
std::atomic<uint32_t> g_IntervalMs{DEFAULT_INTERVAL_MS};
// 0 means that there is no earlier good collection to measure from.
uint64_t g_PreviousCollection = 0;

std::atomic<WorkQueueClock> g_Clock{MonotonicRawNow};
std::atomic<void *> g_ClockContext{nullptr};

// A path that does not fit is turned into a status, so it shares the log line and the exit of a
// failed open. The caller must pass zeroed counts, since only counters named in the text are
// written.
STATUS GetSyscallCounts(int64_t counts[SYSCALL_COUNTER_COUNT])
{
    char path[PATH_MAX];
    QV_FILE_HANDLE file = QV_INVALID_FILE_HANDLE;
    STATUS status = ServiceableProcPath("syscalls", path, sizeof(path))
                        ? QvOpenFileAnsi(path, QV_FILE_READ, QV_FILE_MAY_BE_ABSENT, &file)
                        : STATUS_NAME_TOO_LONG;
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Couldn't open syscall count: %!STATUS!", status);
        return status;
    }
    char text[SYSCALLS_TEXT_BYTES + 1] = {};
    uint32_t read = 0;
    status = QvReadFile(file, text, SYSCALLS_TEXT_BYTES, &read);
    // Closed before the status is looked at, so a failed read does not leak the handle.
    QvCloseFile(file);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Couldn't read syscall count: %!STATUS!", status);
        return status;
    }
    // At most 512 bytes were read, so this index is within the 513 of the buffer.
    text[read] = '\0';
    return ParseSyscallCounts(text, counts);
}

// Throws one event filled in one call, when the configuration routes it.
void ThrowTelemetry(uint32_t eventId, const FieldPair *fields, const ThrowMessages &messages)
{
    CurrentEventBus bus;
    // Without a bus or a route the event is skipped without an error, before any work goes into
    // filling it.
    if (QV_FAILED(bus.Get(FAC_EVENT_SOURCES)) || bus->IsEventNeeded(eventId) == STATUS_QV_EVENT_NOT_ROUTED) {
        return;
    }
    PopulateAndThrow(bus.Bus(), eventId, fields, ThrowMode::Queued, messages);
}

// The parser refuses negative counts, so the conversion to unsigned keeps each value. The fields
// hold pointers to these locals, which must stay alive until ThrowTelemetry returns.
void ThrowCounters(const int64_t counts[SYSCALL_COUNTER_COUNT], uint64_t seconds)
{
    uint64_t values[SYSCALL_COUNTER_COUNT];
    for (uint32_t i = 0; i < SYSCALL_COUNTER_COUNT; i++) {
        values[i] = uint64_t(counts[i]);
    }
    const auto fields =
        EventFields(F_CONNECT, &values[COUNT_CONNECT], F_ACCEPT, &values[COUNT_ACCEPT], F_LISTEN,
                    &values[COUNT_LISTEN], F_BIND, &values[COUNT_BIND], F_SUCCESSFUL_CONNECT,
                    &values[COUNT_SUCCESSFUL_CONNECT], F_SUCCESSFUL_ACCEPT, &values[COUNT_SUCCESSFUL_ACCEPT],
                    F_SUCCESSFUL_LISTEN, &values[COUNT_SUCCESSFUL_LISTEN], F_SUCCESSFUL_BIND,
                    &values[COUNT_SUCCESSFUL_BIND], F_SECONDS, &seconds);
    ThrowTelemetry(EVENT_ID_TELEMETRY_COUNTERS, fields.data(), COUNTERS_THROW);
}

void ThrowStats()
{
    timespec monotonic = {};
    clock_gettime(CLOCK_MONOTONIC, &monotonic);
    // Negative parts are taken as 0, as they would become huge numbers when unsigned. 12 seconds
    // and 5 nanoseconds give 12000000005.
    const uint64_t nanoseconds = uint64_t(monotonic.tv_sec < 0 ? 0 : monotonic.tv_sec) * 1000000000 +
                                 uint64_t(monotonic.tv_nsec < 0 ? 0 : monotonic.tv_nsec);
    struct sysinfo system = {};
    sysinfo(&system);
    const uint64_t processes = system.procs;
    // sysinfo gives memory in multiples of mem_unit bytes. Widening before the multiplication
    // keeps the product from overflowing where unsigned long has 32 bits.
    const uint64_t total = uint64_t(system.totalram) * system.mem_unit;
    const uint64_t free = uint64_t(system.freeram) * system.mem_unit;
    const auto fields = EventFields(F_MONOTONIC_NS, &nanoseconds, F_PROCESSES, &processes, F_TOTAL_MEMORY,
                                    &total, F_FREE_MEMORY, &free);
    ThrowTelemetry(EVENT_ID_TELEMETRY_STATS, fields.data(), STATS_THROW);
}
} // namespace

// A null clock brings back the default one. The next good run then counts as a first run and
// throws no counters.
void SetTelemetryClock(WorkQueueClock clock, void *context)
{
    g_ClockContext.store(context);
    g_Clock.store(clock != nullptr ? clock : MonotonicRawNow);
    // A time of another clock says nothing about this one's.
    g_PreviousCollection = 0;
}

// The work item must be released while the queue still exists, hence Stop comes first. The queue
// is null if Initialize failed, and the Uid service is null if none was ever received.
TelemetrySource::~TelemetrySource()
{
    Stop();
    if (m_Queue != nullptr) {
        m_Queue->Release();
    }
    if (UidState *uidState = m_UidState.load(); uidState != nullptr) {
        uidState->Release();
    }
}

STATUS TelemetrySource::Initialize()
{
    STATUS status = HostServices::CreateInstance(static_cast<ComponentContext *>(GetOwner()), CLSID_WorkQueue,
                                                 IID_IWorkQueue, reinterpret_cast<void **>(&m_Queue));
    if (QV_FAILED(status)) {
        // Keeps the destructor from releasing a pointer that a failed creation may have left
        // behind.
        m_Queue = nullptr;
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Cannot create work queue: %!STATUS!", status);
    }
    return status;
}

// Each interface is a different base with its own address, so the cast must match the ID. The
// reference is added here only for the two IDs handled here; the base class answers for the rest.
STATUS TelemetrySource::QueryInterface(uint32_t interfaceId, void **object)
{
    if (interfaceId == IID_IActor) {
        *object = static_cast<IActor *>(this);
    } else if (interfaceId == IID_IReceiveInterface) {
        *object = static_cast<IReceiveInterface *>(this);
    } else {
        return EventSource::QueryInterface(interfaceId, object);
    }
    AddRef();
    return STATUS_SUCCESS;
}

STATUS TelemetrySource::Start()
{
    // The item gets a bare pointer to this object and no reference is taken for it, so it has to
    // be released before the object goes, which the destructor sees to through Stop.
    STATUS status = m_Queue->CreateWorkItem(CollectTelemetry, nullptr, this, &m_Item);
    if (QV_FAILED(status)) {
        m_Item = nullptr;
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Cannot create work item: %!STATUS!", status);
        return status;
    }
    status = m_Queue->ActivateWorkItem(m_Item, 0);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Cannot activate work item in start: %!STATUS!", status);
        // Released here, so Stop has no item to release a second time.
        m_Queue->ReleaseWorkItem(m_Item);
        m_Item = nullptr;
    }
    return status;
}

// May be called repeatedly, or after a failed Start: the cleared pointer makes a further call do
// nothing.
STATUS TelemetrySource::Stop()
{
    if (m_Item != nullptr) {
        m_Queue->ReleaseWorkItem(m_Item);
        m_Item = nullptr;
    }
    return STATUS_SUCCESS;
}

// The route argument carries the new interval in seconds. Unusable events are logged and still
// answered with success. A run that is already armed keeps its old delay.
STATUS TelemetrySource::ProcessEvent(DispatchContext *, IEvent *event, ULONG route)
{
    const uint32_t eventId = event->GetEventId();
    if ((eventId & 0xFFFF) != EVENT_TYPE_SET_INTERVAL) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Invalid event to TelemetrySource: %08x", eventId);
        return STATUS_SUCCESS;
    }
    // An interval of 0 would collect without pause.
    if (route == 0) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Refused a telemetry interval of 0 seconds");
        return STATUS_SUCCESS;
    }
    // The limit is applied before multiplying, so the product fits 32 bits: 60 gives 60000, and
    // 5000000 is cut to 4294967 and gives 4294967000.
    g_IntervalMs.store(std::min(uint32_t(route), LONGEST_INTERVAL_S) * 1000);
    return STATUS_SUCCESS;
}

STATUS TelemetrySource::ReceiveInterface(uint32_t classId, uint32_t interfaceId, void *pointer)
{
    if (classId != CLSID_Uid || interfaceId != IID_UidState) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Bad class / interface ID in ReceiveInterface: %08x %08x",
                 classId, interfaceId);
        return STATUS_INVALID_PARAMETER;
    }
    auto *offered = static_cast<UidState *>(pointer);
    UidState *held = nullptr;
    // The reference is taken before the pointer is published, so nobody can find an object there
    // that the source does not hold.
    offered->AddRef();
    // Stores the pointer only if none is held yet. Otherwise held receives the current one and the
    // new reference is given back: the same object again is a success, another one is refused.
    if (!m_UidState.compare_exchange_strong(held, offered)) {
        offered->Release();
        if (held == offered) {
            return STATUS_SUCCESS;
        }
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Got new UidState interface and don't know what to do");
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// One collection. A failure to fetch the counts skips both events but not the next run, which is
// already armed. If arming fails, the run ends and nothing here arms another.
void TelemetrySource::CollectTelemetry(WorkItem *item, void *context)
{
    auto *source = static_cast<TelemetrySource *>(context);
    // The next run is scheduled first, whatever this one meets.
    STATUS status = source->m_Queue->ActivateWorkItem(item, g_IntervalMs.load());
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Cannot activate work item in callback: %!STATUS!", status);
        return;
    }
    int64_t counts[SYSCALL_COUNTER_COUNT] = {};
    status = GetSyscallCounts(counts);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Could not fetch syscall counts: %!STATUS!", status);
        return;
    }
    const uint64_t now = g_Clock.load()(g_ClockContext.load());
    const uint64_t previous = g_PreviousCollection;
    // Reached only after the counts were read and parsed. A failed run leaves the old time, so the
    // next good one reports the seconds since the last success.
    g_PreviousCollection = now;
    // The first good run's counts are discarded: they cover an unknown time.
    if (previous != 0) {
        // Whole seconds, with the fraction dropped: 864000000000 ticks give 86400.
        ThrowCounters(counts, (now - previous) / TICKS_PER_SECOND);
    }
    // Thrown on the first good run too, since these values are momentary and need no earlier
    // collection.
    ThrowStats();
}
