// ErrorManager: the process's one error manager, made by agent start and destroyed by agent stop.
// It keeps the error log (the last 50 distinct lines, newest first, echoed to syslog when the
// agent flags ask for it, a line repeated within 300 seconds counted instead of echoed again) and
// maps reported errors through the configured error-action table to actions, among them throwing
// the error event on the current event bus.
#pragma once

#include <cstdint>

#include "ComponentContracts.h"
#include "IErrorManager.h"
#include "ListEntry.h"
#include "QvRwLock.h"
#include "ReentrantMutex.h"
#include "RtlTypes.h"

class ErrorActionTable;
class Queue;
struct ErrorReport;

// Where echoed lines go and where their time stamps come from; tests substitute both.
typedef void (*SyslogWriter)(int priority, const char *line);
typedef Timestamp (*ErrorLogClock)();
// Null restores syslog and the real-time clock.
void SetErrorLogOutputs(SyslogWriter writer, ErrorLogClock clock);

class ErrorManager : public Implements<IConfigurable, IErrorManager> {
public:
    static constexpr uint32_t LOG_CAPACITY = 50;
    static constexpr size_t LOG_TEXT_SIZE = 1048;
    static constexpr uint32_t ACTION_THROW_EVENT = 0x02;
    static constexpr uint32_t ACTION_DEBUG_BREAK = 0x04;
    static constexpr uint32_t ACTION_SYSLOG = 0x10;

    explicit ErrorManager(void *owner);

    // Starts the one-worker queue that throws the error events raised from inside an error
    // event's own throw; without it such events are dropped (logged).
    STATUS StartEventQueue();
    // Releases the queue: the events still waiting are thrown first.
    void StopEventQueue();

    STATUS QueryInterface(uint32_t interfaceId, void **object) override
    {
        return FindInterface(interfaceId, object, STATUS_NOT_SUPPORTED);
    }

    uint32_t ReportError(uint32_t facility, STATUS status, uint32_t fileId, uint32_t line,
                         uint64_t parameter1, uint64_t parameter2, uint64_t parameter3) override;
    void LogError(uint32_t level, uint32_t facility, const char *format, ...) override;
    void LogErrorV(uint32_t level, uint32_t facility, const char *format, va_list arguments) override;
    STATUS SetConfiguration(const void *config, size_t size) override;

    // The error log, newest first: (level, facility, repeat count, text) per line.
    template <class Visit> void ForEachLogEntry(Visit visit);

protected:
    ~ErrorManager() override;

private:
    struct LogEntry {
        LIST_ENTRY Link;
        Timestamp Time;
        uint32_t Level;
        uint32_t Facility;
        uint32_t RepeatCount;
        char Text[LOG_TEXT_SIZE];
    };

    ErrorActionTable *ReferenceTable();
    void ThrowErrorEvent(const ErrorReport &report);
    static void SendQueuedErrorEvent(LIST_ENTRY *item, uint8_t cancelled, void *context);
    LogEntry *FindLogEntry(const LogEntry *like);
    void RemoveLogEntry(LogEntry *entry);

    QvRwLock m_ConfigLock;
    ErrorActionTable *m_Config = nullptr;
    Queue *m_EventQueue = nullptr;
    LIST_ENTRY m_Log;
    uint32_t m_LogCount = 0;
    ReentrantMutex m_LogMutex;
};

template <class Visit> void ErrorManager::ForEachLogEntry(Visit visit)
{
    ReentrantMutexHolder hold(&m_LogMutex);
    for (LIST_ENTRY *link = m_Log.Flink; link != &m_Log; link = link->Flink) {
        auto *entry = reinterpret_cast<const LogEntry *>(link);
        visit(entry->Level, entry->Facility, entry->RepeatCount, static_cast<const char *>(entry->Text));
    }
}

// Throws the error event for the report on the current event bus, on the calling thread. A failure
// is logged and otherwise ignored.
void SendErrorEvent(uint32_t facility, STATUS status, uint32_t fileId, uint32_t line, uint64_t parameter1,
                    uint64_t parameter2, uint64_t parameter3);

// Makes the process's error manager and installs it as the host services' answer: 0xC0000001
// when one exists. *errorManager carries the creation reference, which DestroyErrorManager drops.
STATUS CreateErrorManager(IErrorManager **errorManager);
// Withdraws the host services' answer and releases the error manager.
void DestroyErrorManager();
// The factory of class 0x3FC: the existing error manager with a new reference, 0xC0000001 when
// there is none.
STATUS ErrorManagerFactory(ComponentContext *owner, IObject **object);
