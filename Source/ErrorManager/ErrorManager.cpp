/*
 * Logged lines and reported errors take separate paths here. A line is formatted into a new entry,
 * then echoed directly or merged under the log mutex into a newest-first list. A report is matched
 * against a counted reference to the action table, and the resulting flags select a syslog line,
 * an error event or both. The event is thrown on the calling thread, queued or dropped, depending
 * on what that thread is already throwing. A global pointer publishes the manager once its queue
 * runs, and teardown stops the queue before clearing that pointer.
 */
#include "ErrorManager.h"

#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <utility>

#include "AgentFlags.h"
#include "ErrorActionTable.h"
#include "ErrorEvent.h"
#include "HostServices.h"
#include "IEventBus.h"
#include "Queue.h"
#include "QvFile.h"
#include "Trace.h"

namespace {
constexpr uint32_t POOL_TAG_ERROR_LOG = PoolTag("QVEl");
constexpr uint32_t POOL_TAG_QUEUED_ERROR_EVENT = PoolTag("QVEq");
// Identical lines within this many 100 ns units of the last one are counted, not logged again.
constexpr Timestamp REPEAT_WINDOW = 2999999999;

void WriteSyslog(int priority, const char *line)
{
    // The line is passed as an argument, not as the format, so percent signs in logged text are
    // printed as they are.
    syslog(priority, "%s", line);
}

// These are atomic because SetErrorLogOutputs can replace them while other threads are logging.
std::atomic<SyslogWriter> g_SyslogWriter{WriteSyslog};
std::atomic<ErrorLogClock> g_ErrorLogClock{QvCurrentTime};
std::atomic<ErrorManager *> g_ErrorManager{nullptr};

int SyslogPriority(uint32_t level)
{
    switch (level) {
    case TRACE_CRITICAL:
        return LOG_CRIT;
    case TRACE_ERROR:
        return LOG_ERR;
    case TRACE_WARNING:
        return LOG_WARNING;
    case TRACE_INFO:
        return LOG_INFO;
    case TRACE_DEBUG:
        return LOG_DEBUG;
    default:
        return LOG_NOTICE;
    }
}

// Formats the line and hands it to the syslog writer.
void Echo(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
void Echo(int priority, const char *format, ...)
{
    // The extra 64 bytes hold the prefix, a facility of up to 11 characters and the newline, so a
    // full log text of 1047 characters is echoed uncut.
    char line[ErrorManager::LOG_TEXT_SIZE + 64];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(line, sizeof(line), format, arguments);
    va_end(arguments);
    g_SyslogWriter.load()(priority, line);
}

void EchoLogLine(uint32_t level, uint32_t facility, const char *text)
{
    Echo(SyslogPriority(level), "Veldmark(%d): %s\n", int(facility), text);
}

// What this thread is doing with error events. A report made from inside an error event's throw must
// not throw again on the same thread: a receiver failing on the error event would report, throw and
// fail again without end. Such an event is queued for the queue's worker instead, and one raised
// while the worker throws a queued event is dropped, so one report leads to a bounded number of
// throws.
enum class ErrorThrow : uint8_t { None, Synchronous, Queued };
thread_local ErrorThrow t_ErrorThrow = ErrorThrow::None;

// Link must stay the first member: the queue hands back a LIST_ENTRY pointer, which
// SendQueuedErrorEvent casts to the whole structure.
struct QueuedErrorEvent {
    LIST_ENTRY Link;
    ErrorReport Report;
};

// Builds the event, finds the current bus and throws, with the thread marked for the length of the
// throw. Any failure is only traced, since reporting it as an error could lead straight back here.
void SendErrorEventAs(ErrorThrow kind, const ErrorReport &report)
{
    auto *event = new ErrorEvent(nullptr, report);
    if (event == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_ERROR_MANAGER, "Cannot create error event.");
        return;
    }
    IEventBus *bus = nullptr;
    STATUS status =
        HostServices::GetEventBusByContext(nullptr, IID_IEventBus, reinterpret_cast<void **>(&bus));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ERROR_MANAGER, "Cannot get current event bus: %!STATUS!", status);
        // The event never reached a bus, so its reference is dropped here.
        event->Release();
        return;
    }
    ErrorThrow outer = t_ErrorThrow;
    // The mark can only rise in a nested throw: a synchronous send inside a queued one stays
    // Queued, so reports made there are dropped and not queued again. The outer mark is restored
    // afterwards.
    t_ErrorThrow = std::max(outer, kind);
    bus->QVThrow(event);
    t_ErrorThrow = outer;
    bus->Release();
}

// Hands out the pointer without adding a reference. The cast to IErrorManager comes before the
// conversion to void, because the manager has several interface bases and the caller needs the
// address of this one.
void *AnswerErrorManager(uint32_t interfaceId)
{
    ErrorManager *manager = g_ErrorManager.load(std::memory_order_acquire);
    return interfaceId == IID_IErrorManager && manager != nullptr ? static_cast<IErrorManager *>(manager)
                                                                  : nullptr;
}
} // namespace

void SetErrorLogOutputs(SyslogWriter writer, ErrorLogClock clock)
{
    g_SyslogWriter.store(writer != nullptr ? writer : WriteSyslog);
    g_ErrorLogClock.store(clock != nullptr ? clock : QvCurrentTime);
}

ErrorManager::ErrorManager(void *owner) : ObjectBase(owner)
{
    QvInitializeRwLock(&m_ConfigLock);
    InitializeListHead(&m_Log);
    InitializeReentrantMutex(&m_LogMutex);
}

ErrorManager::~ErrorManager()
{
    // The queue goes first: receivers of the events still waiting may log or report, which needs
    // the log, the table and both locks intact.
    StopEventQueue();
    while (!IsListEmpty(&m_Log)) {
        RemoveLogEntry(reinterpret_cast<LogEntry *>(m_Log.Flink));
    }
    if (m_Config != nullptr) {
        m_Config->Release();
    }
    DestroyReentrantMutex(&m_LogMutex);
    QvDestroyRwLock(&m_ConfigLock);
}

STATUS ErrorManager::StartEventQueue()
{
    return CreateQueueInstance(SendQueuedErrorEvent, 1, 0, 0, nullptr, &m_EventQueue);
}

void ErrorManager::StopEventQueue()
{
    // The member is cleared before the release, so a second call finds null and does nothing.
    // DestroyErrorManager relies on this, as the destructor stops the queue again.
    if (Queue *queue = std::exchange(m_EventQueue, nullptr); queue != nullptr) {
        queue->Release();
    }
}

void ErrorManager::SendQueuedErrorEvent(LIST_ENTRY *item, uint8_t, void *)
{
    // Events still waiting when the queue goes are thrown as well.
    auto *queued = reinterpret_cast<QueuedErrorEvent *>(item);
    SendErrorEventAs(ErrorThrow::Queued, queued->Report);
    FreePool(queued, POOL_TAG_QUEUED_ERROR_EVENT);
}

// Routes by the calling thread's mark: None throws here, Synchronous queues, and Queued drops. A
// thread marked Synchronous also drops the event when there is no queue.
void ErrorManager::ThrowErrorEvent(const ErrorReport &report)
{
    if (t_ErrorThrow == ErrorThrow::None) {
        SendErrorEventAs(ErrorThrow::Synchronous, report);
        return;
    }
    if (t_ErrorThrow == ErrorThrow::Synchronous && m_EventQueue != nullptr) {
        auto *queued = static_cast<QueuedErrorEvent *>(
            AllocatePool(NonPagedPool, sizeof(QueuedErrorEvent), POOL_TAG_QUEUED_ERROR_EVENT));
        if (queued == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_ERROR_MANAGER, "Cannot create error event.");
            return;
        }
        // The report is copied because the caller's object is a temporary that may be gone before
        // the worker runs.
        queued->Report = report;
        m_EventQueue->Enqueue(&queued->Link);
        return;
    }
    QV_TRACE(TRACE_ERROR, FAC_ERROR_MANAGER,
             "Error event for status 0x%x dropped: raised while an error event is thrown",
             unsigned(report.Status));
}

// Returns the table with a reference that the caller must release, or null before the first
// configuration. Load and AddRef share one lock hold; otherwise SetConfiguration could release the
// last reference between them.
ErrorActionTable *ErrorManager::ReferenceTable()
{
    QvAcquireRwLockExclusive(&m_ConfigLock);
    ErrorActionTable *table = m_Config;
    if (table != nullptr) {
        table->AddRef();
    }
    QvReleaseRwLock(&m_ConfigLock);
    return table;
}

uint32_t ErrorManager::ReportError(uint32_t facility, STATUS status, uint32_t fileId, uint32_t line,
                                   uint64_t parameter1, uint64_t parameter2, uint64_t parameter3)
{
    QV_TRACE(TRACE_ERROR, FAC_ERROR_MANAGER,
             "ErrorMgr: Facility: %d\nStatus: 0x%x\nFile: %d\nLine: %d\nParameters: 0x%p\t0x%p\t0x%p\n",
             int(facility), unsigned(status), int(fileId), int(line), reinterpret_cast<void *>(parameter1),
             reinterpret_cast<void *>(parameter2), reinterpret_cast<void *>(parameter3));
    ErrorActionTable *table = ReferenceTable();
    // Without a configured table, a report is traced and has no other effect.
    if (table == nullptr) {
        return 0;
    }
    uint32_t actions = table->Match(facility, status);
    // Only the copied flags are needed from here on, so no table reference is held while receivers
    // run.
    table->Release();
    if ((actions & ACTION_SYSLOG) != 0 && (g_AgentFlags.load() & AGENT_FLAG_ENABLE_LOG) != 0) {
        Echo(LOG_ERR, "Veldmark(%d): Error Manager reported error in %d: %d:%d - 0x%x\n",
             int(FAC_ERROR_MANAGER), int(facility), int(fileId), int(line), unsigned(status));
    }
    // The flags are tested independently: 0x12 asks for both the syslog line and the event. The
    // return value holds all matched flags, even when the agent flags suppressed the syslog line.
    if ((actions & ACTION_THROW_EVENT) != 0) {
        ThrowErrorEvent(
            ErrorReport{facility, uint32_t(status), fileId, line, {parameter1, parameter2, parameter3}});
    }
    // The debug break (ACTION_DEBUG_BREAK) is not taken: a report must never stop the agent.
    return actions;
}

void ErrorManager::LogError(uint32_t level, uint32_t facility, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    LogErrorV(level, facility, format, arguments);
    va_end(arguments);
}

// The caller must hold m_LogMutex, also for as long as it uses the result. Texts are compared as
// stored, so two lines that differ only beyond the first 1047 characters count as the same.
ErrorManager::LogEntry *ErrorManager::FindLogEntry(const LogEntry *like)
{
    for (LIST_ENTRY *link = m_Log.Flink; link != &m_Log; link = link->Flink) {
        auto *entry = reinterpret_cast<LogEntry *>(link);
        if (entry->Level == like->Level && entry->Facility == like->Facility &&
            strncmp(entry->Text, like->Text, LOG_TEXT_SIZE) == 0) {
            return entry;
        }
    }
    return nullptr;
}

// Unlinks and frees the entry, which must be in the list, as m_LogCount drops with it. The caller
// holds m_LogMutex, except in the destructor.
void ErrorManager::RemoveLogEntry(LogEntry *entry)
{
    RemoveEntryList(&entry->Link);
    m_LogCount--;
    FreePool(entry, POOL_TAG_ERROR_LOG);
}

void ErrorManager::LogErrorV(uint32_t level, uint32_t facility, const char *format, va_list arguments)
{
    // The entry is allocated and formatted before the mutex is taken, which keeps the hold short
    // and gives FindLogEntry a finished text to compare.
    auto *entry = static_cast<LogEntry *>(AllocatePool(NonPagedPool, sizeof(LogEntry), POOL_TAG_ERROR_LOG));
    if (entry == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_ERROR_MANAGER, "OOM creating log entry");
        return;
    }
    entry->Time = g_ErrorLogClock.load()();
    entry->Level = level;
    entry->Facility = facility;
    entry->RepeatCount = 1;
    vsnprintf(entry->Text, sizeof(entry->Text), format, arguments);

    uint32_t flags = g_AgentFlags.load();
    bool echo = (flags & AGENT_FLAG_ENABLE_LOG) != 0;
    // With the buffer disabled nothing is remembered, so repeats are not recognised and each line
    // is echoed when echoing is on.
    if ((flags & AGENT_FLAG_DISABLE_LOG_BUFFER) != 0) {
        if (echo) {
            EchoLogLine(level, facility, entry->Text);
        }
        FreePool(entry, POOL_TAG_ERROR_LOG);
        return;
    }
    ReentrantMutexHolder hold(&m_LogMutex);
    LogEntry *found = FindLogEntry(entry);
    // A repeat does not refresh Time, so the window runs from when the entry was made. For a line
    // logged every 60 seconds, the repeats at 60 to 240 seconds are counted; at 300 seconds the
    // difference is 3000000000, above the window, and the line is logged and echoed afresh.
    if (found != nullptr && entry->Time - found->Time > REPEAT_WINDOW) {
        RemoveLogEntry(found);
        found = nullptr;
    }
    if (found != nullptr) {
        found->RepeatCount++;
        // A repeat moves the old entry to the front, which keeps frequent lines away from the tail
        // where entries are evicted. The new entry served only for the comparison and is freed.
        RemoveEntryList(&found->Link);
        InsertHeadList(&m_Log, &found->Link);
        FreePool(entry, POOL_TAG_ERROR_LOG);
    } else {
        InsertHeadList(&m_Log, &entry->Link);
        m_LogCount++;
        if (echo) {
            EchoLogLine(level, facility, entry->Text);
        }
    }
    // A call adds at most one entry, so removing the oldest one is enough to return to 50.
    if (m_LogCount > LOG_CAPACITY) {
        RemoveLogEntry(reinterpret_cast<LogEntry *>(m_Log.Blink));
    }
}

// The new table is complete before the lock is taken, and a refused blob leaves the present table
// in force.
STATUS ErrorManager::SetConfiguration(const void *config, size_t size)
{
    ErrorActionTable *table = nullptr;
    STATUS status = ErrorActionTable::Create(config, size, &table);
    if (QV_FAILED(status)) {
        return status;
    }
    QvAcquireRwLockExclusive(&m_ConfigLock);
    ErrorActionTable *previous = m_Config;
    m_Config = table;
    QvReleaseRwLock(&m_ConfigLock);
    // Released outside the lock, so freeing a large table does not hold up reports. A report still
    // matching against it has its own reference.
    if (previous != nullptr) {
        previous->Release();
    }
    return STATUS_SUCCESS;
}

// Consults neither the action table nor the routing in ThrowErrorEvent: it throws directly even if
// this thread is already throwing. Reports made by receivers during the throw still see the mark.
void SendErrorEvent(uint32_t facility, STATUS status, uint32_t fileId, uint32_t line, uint64_t parameter1,
                    uint64_t parameter2, uint64_t parameter3)
{
    SendErrorEventAs(
        ErrorThrow::Synchronous,
        ErrorReport{facility, uint32_t(status), fileId, line, {parameter1, parameter2, parameter3}});
}

STATUS CreateErrorManager(IErrorManager **errorManager)
{
    *errorManager = nullptr;
    if (g_ErrorManager.load() != nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    auto *manager = new ErrorManager(nullptr);
    if (manager == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The queue starts before the manager is published, so whoever finds the manager through the
    // global pointer finds its queue too.
    STATUS status = manager->StartEventQueue();
    if (QV_FAILED(status)) {
        manager->Release();
        return status;
    }
    ErrorManager *expected = nullptr;
    // The check at the top only avoids needless work; this exchange decides between concurrent
    // creators. The loser releases its manager, whose destructor stops the queue it had started.
    if (!g_ErrorManager.compare_exchange_strong(expected, manager)) {
        manager->Release();
        return STATUS_UNSUCCESSFUL;
    }
    InstallErrorManagerService(AnswerErrorManager);
    *errorManager = manager;
    return STATUS_SUCCESS;
}

void DestroyErrorManager()
{
    ErrorManager *manager = g_ErrorManager.load();
    if (manager != nullptr) {
        // The waiting error events are thrown while the error manager still answers.
        manager->StopEventQueue();
    }
    // The service answer is withdrawn before the pointer is cleared and the reference dropped, so
    // new lookups stop before the manager can go away.
    InstallErrorManagerService(nullptr);
    manager = g_ErrorManager.exchange(nullptr);
    if (manager != nullptr) {
        manager->Release();
    }
}

STATUS ErrorManagerFactory(ComponentContext *, IObject **object)
{
    ErrorManager *manager = g_ErrorManager.load(std::memory_order_acquire);
    // A manager that refuses a new reference is treated like a missing one. On success the caller
    // owns the added reference.
    if (manager == nullptr || !manager->TryAddRef()) {
        *object = nullptr;
        return STATUS_UNSUCCESSFUL;
    }
    *object = manager;
    return STATUS_SUCCESS;
}
