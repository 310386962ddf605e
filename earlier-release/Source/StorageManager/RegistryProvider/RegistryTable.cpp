// The Registry provider's table. CreateCollection finds or creates the collection; records are
// looked up by name only: enumerations take no unique index, and the look-ups by index are absent.
#include "RegistryOperations.h"
#include "RegistryProvider.h"
#include "Trace.h"

namespace {

STATUS RegistryOpenIndexEnumeration(STM_HANDLE collection, PCUNICODE_STRING, uint8_t unique,
                                    STM_HANDLE *enumeration)
{
    if (unique != 0) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "Unique enumerations not supported:%!STATUS!",
                 STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    return RegistryOpenEnumeration(collection, enumeration);
}

const STM_CALLBACKS kRegistryProvider = {
    STM_CALLBACKS_REVISION,
    0,
    RegistryOpenStore,
    RegistryClose,
    RegistryFlushStore,
    RegistryOpenCollection,
    RegistryClose,
    RegistryCreateRecord,
    RegistryOpenRecord,
    RegistryClose,
    RegistryDelete,
    RegistryWriteAttribute,
    RegistryReadAttribute,
    RegistryDeleteAttribute,
    RegistryOpenIndexEnumeration,
    RegistryCloseEnumeration,
    nullptr,
    nullptr,
    RegistryEnumerateNext,
};

} // namespace

const STM_CALLBACKS *GetRegistryProvider()
{
    return &kRegistryProvider;
}
