/*
 * Publishes the provider as one constant table of function pointers, which GetVolatileProvider
 * returns by address. The entries are positional, so their order has to match STM_CALLBACKS.
 * VolatileEnumerate fills the last two places, as each enumeration remembers where it stands.
 */
#include "VolatileProvider.h"

#include "VolatileOperations.h"

namespace {

const STM_CALLBACKS kVolatileProvider = {
    STM_CALLBACKS_REVISION,   0,
    VolatileOpenStore,        VolatileCloseStore,
    VolatileFlushStore,       VolatileDeleteStore,
    VolatileCreateCollection, VolatileOpenCollection,
    VolatileCloseCollection,  VolatileDeleteCollection,
    VolatileOpenPartition,    VolatileClosePartition,
    VolatileCreateRecord,     VolatileOpenRecord,
    VolatileCloseRecord,      VolatileDeleteRecord,
    VolatileWriteAttribute,   VolatileReadAttribute,
    VolatileDeleteAttribute,  VolatileOpenEnumeration,
    VolatileCloseEnumeration, VolatileEnumerate,
    VolatileEnumerate,
};

} // namespace

const STM_CALLBACKS *GetVolatileProvider()
{
    return &kVolatileProvider;
}
