// The error manager's interface, as components reach it through HostServices::GetErrorManager:
// reported errors are matched against the configured error actions, and error-log lines are kept
// (and echoed to syslog when the agent flags ask for it).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "ObjectBase.h"

class IErrorManager : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_IErrorManager;

    // The action flags of the first matching error action, 0 when none matches.
    virtual uint32_t ReportError(uint32_t facility, STATUS status, uint32_t fileId, uint32_t line,
                                 uint64_t parameter1, uint64_t parameter2, uint64_t parameter3) = 0;
    virtual void LogError(uint32_t level, uint32_t facility, const char *format, ...) = 0;
    virtual void LogErrorV(uint32_t level, uint32_t facility, const char *format, va_list arguments) = 0;
    // A new error-action table.
    virtual STATUS SetConfiguration(const void *config, size_t size) = 0;

protected:
    ~IErrorManager() = default;
};

// One error-log line through the process's error manager (vsnprintf formats); nothing happens
// while there is none.
void ErrorLogPrintf(uint32_t level, uint32_t facility, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
