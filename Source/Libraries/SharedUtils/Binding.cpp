// The creation entry that binds a module's class table to the component manager.
#include "ComponentModel.h"
#include "Trace.h"

// Serves as the Factory of a class table row that cannot be created: CreateClassInstance then
// traces and returns STATUS_NOT_IMPLEMENTED.
STATUS NotBuiltFactory(ComponentContext *, IObject **object)
{
    *object = nullptr;
    return STATUS_NOT_IMPLEMENTED;
}

STATUS CreateClassInstance(ClassTable table, ComponentContext *owner, ULONG classIndex, uint32_t interfaceId,
                           void **object)
{
    *object = nullptr;
    if (classIndex >= table.size()) {
        QV_TRACE(TRACE_ERROR, FAC_AGENT, "Invalid class index %u.", classIndex);
        return STATUS_INVALID_PARAMETER;
    }
    const ClassTableRow &row = table[classIndex];
    IObject *created = nullptr;
    STATUS status = row.Factory(owner, &created);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_AGENT, "Cannot create class 0x%x: %!STATUS!", row.ClassId, status);
        return status;
    }
    status = created->QueryInterface(interfaceId, object);
    // Drops the factory's reference on both paths: on success the caller holds the one from
    // QueryInterface, and on failure there is nothing to hand out.
    created->Release();
    return status;
}
