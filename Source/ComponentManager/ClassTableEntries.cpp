// The entries of the program's module, shared by every release's class table.
#include "EcbClassTable.h"
#include "ObjectLifetime.h"

STATUS StorageManagerFactory(ComponentContext *, IObject **object)
{
    *object = nullptr;
    return STATUS_UNSUCCESSFUL;
}

STATUS ModuleCreateClassInstance(ComponentContext *owner, ULONG classIndex, uint32_t interfaceId,
                                 void **object)
{
    return CreateClassInstance(EcbClassTable, owner, classIndex, interfaceId, object);
}

bool CanUnloadNow()
{
    return GetLiveObjectCount() == 0;
}
