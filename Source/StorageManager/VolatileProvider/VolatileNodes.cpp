#include "VolatileNodes.h"

#include "Rtl.h"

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
