// The error event: what a reported error tells the event bus (and through it the cloud) when the
// error-action table asks for it. Its seven values are members answered before any added field.
#pragma once

#include <cstdint>

#include "Event.h"

inline constexpr uint32_t EVENT_ID_ERROR = 0x308000EF;

inline constexpr uint32_t FIELD_ID_ERROR_STATUS = 140;
inline constexpr uint32_t FIELD_ID_ERROR_FACILITY = 141;
inline constexpr uint32_t FIELD_ID_ERROR_FILE = 142;
inline constexpr uint32_t FIELD_ID_ERROR_LINE = 143;
inline constexpr uint32_t FIELD_ID_ERROR_PARAMETER_1 = 144; // 145 and 146 follow

// One reported error, as ReportError receives it.
struct ErrorReport {
    uint32_t Facility;
    uint32_t Status;
    uint32_t FileId;
    uint32_t Line;
    uint64_t Parameters[3];
};

class ErrorEvent : public Event {
public:
    ErrorEvent(void *owner, const ErrorReport &report);

protected:
    ~ErrorEvent() override = default;
    const void *GetMemberField(uint32_t fieldId) override;

private:
    ErrorReport m_Report;
};
