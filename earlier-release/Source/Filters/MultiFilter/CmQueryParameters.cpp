#include "MultiFilterValues.h"
#include "Trace.h"

// A query needs at least one parameter.
STATUS MfCheckCmQueryParameterCount(uint32_t count)
{
    if (count == 0) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "CmQuery with field count 0 not supported.");
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}
