/*
 * Keeps its own copy of the report and answers field lookups with pointers into that copy, which
 * stay valid only while the event lives.
 */
#include "ErrorEvent.h"

ErrorEvent::ErrorEvent(void *owner, const ErrorReport &report)
    : ObjectBase(owner), Event(owner, EVENT_ID_ERROR), m_Report(report)
{}

const void *ErrorEvent::GetMemberField(uint32_t fieldId)
{
    switch (fieldId) {
    case FIELD_ID_ERROR_STATUS:
        return &m_Report.Status;
    case FIELD_ID_ERROR_FACILITY:
        return &m_Report.Facility;
    case FIELD_ID_ERROR_FILE:
        return &m_Report.FileId;
    case FIELD_ID_ERROR_LINE:
        return &m_Report.Line;
    case FIELD_ID_ERROR_PARAMETER_1:
    case FIELD_ID_ERROR_PARAMETER_1 + 1:
    case FIELD_ID_ERROR_PARAMETER_1 + 2:
        // The parameter ids are consecutive: 145 gives Parameters[1].
        return &m_Report.Parameters[fieldId - FIELD_ID_ERROR_PARAMETER_1];
    default:
        return nullptr;
    }
}
