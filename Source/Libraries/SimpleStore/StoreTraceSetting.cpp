/*
 * Lets the trace log read its level from the store through an ordinary, fully locked get.
 */
#include "StoreTraceSetting.h"

#include "Rtl.h"
#include "SimpleStore.h"

// *length carries the buffer's size in and the value's size out, so it can exceed capacity when
// the value did not fit.
STATUS ReadTraceSetting(char *buffer, uint32_t capacity, uint32_t *length)
{
    static constexpr UNICODE_STRING kTraceName = RtlConstantString(u"TRACE");
    *length = capacity;
    return GetSimpleStoreValue(&kTraceName, buffer, length);
}
