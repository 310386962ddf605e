/*
 * Hands the storage manager one constant table of functions, the single way into the provider's
 * operations.
 */
#include "VolatileProvider.h"

#include "VolatileOperations.h"

namespace {

// Filled by position, so the order must follow STM_CALLBACKS. VolatileCloseKey stands twice
// because collections and records are both keys.
const STM_CALLBACKS kVolatileProvider = {
    STM_CALLBACKS_REVISION,  0,
    VolatileOpenStore,       VolatileCloseStore,
    VolatileFlushStore,      VolatileCreateCollection,
    VolatileCloseKey,        VolatileCreateRecord,
    VolatileOpenRecord,      VolatileCloseKey,
    VolatileDelete,          VolatileWriteAttribute,
    VolatileReadAttribute,   VolatileDeleteAttribute,
    VolatileOpenEnumeration, VolatileCloseEnumeration,
    VolatileFindByIndex,     VolatileFindFirstByIndex,
    VolatileEnumerateNext,
};

} // namespace

const STM_CALLBACKS *GetVolatileProvider()
{
    return &kVolatileProvider;
}
