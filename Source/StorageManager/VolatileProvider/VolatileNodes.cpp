/*
 * Backs the volatile provider's nodes with tagged nonpaged pool, orders names for its tables and
 * turns away non-volatile requests.
 */
#include "VolatileNodes.h"

#include "Rtl.h"
#include "Trace.h"

void *StmPoolAlloc(size_t size, uint32_t tag)
{
    return AllocatePool(NonPagedPool, size, tag);
}

void StmPoolFree(void *block, uint32_t tag)
{
    FreePool(block, tag);
}

GENERIC_COMPARE_RESULTS CompareNames(PCUNICODE_STRING first, PCUNICODE_STRING second)
{
    LONG order = RtlCompareUnicodeString(first, second, false);
    return order < 0 ? GenericLessThan : order > 0 ? GenericGreaterThan : GenericEqual;
}

STATUS RefuseNonVolatile(uint8_t isVolatile, STATUS refusal)
{
    // Any nonzero value passes; zero is logged and answered with the status the caller chose.
    if (isVolatile == 0) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "Non-volatile keys not supported in volatile store");
        return refusal;
    }
    return STATUS_SUCCESS;
}
