/*
 * Logs that no record is free and returns the status it logged.
 */
#include "StoreFull.h"

#include "Trace.h"

STATUS RefuseNewNameInFullStore()
{
    QV_TRACE(TRACE_ERROR, FAC_SHARED, "No empty records in store:%x", STATUS_INSUFFICIENT_RESOURCES);
    return STATUS_INSUFFICIENT_RESOURCES;
}
