#include "MultiFilterValues.h"

// Any count: a query without parameters names the container's instance without a key.
STATUS MfCheckCmQueryParameterCount(uint32_t)
{
    return STATUS_SUCCESS;
}
