/*
 * Answers field-disposition queries by a linear scan in which the first row matching both ids
 * wins.
 */
#include "BusDispositions.h"

STATUS BusDispositions::GetFieldDisposition(uint16_t fieldId, uint32_t eventId, uint16_t *flags)
{
    for (const UidDispositionRow &row : m_Rows) {
        if (row.EventId == eventId && row.FieldId == fieldId) {
            *flags = row.Flags;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NOT_FOUND;
}
