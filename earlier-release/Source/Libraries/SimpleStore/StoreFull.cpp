/*
 * Gives callers one fixed status and changes no state.
 */
#include "StoreFull.h"

STATUS RefuseNewNameInFullStore()
{
    return STATUS_NOT_FOUND;
}
