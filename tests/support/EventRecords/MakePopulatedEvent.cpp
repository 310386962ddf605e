/*
 * Gets a record from the event record factory and fills it in one FastPopulate call, dropping each
 * interface reference after its use so that the caller is left with the finished event alone.
 */
#include "MakePopulatedEvent.h"

#include "PopulateEvent.h"

STATUS MakePopulatedEvent(ComponentContext *owner, IEventBus *bus, uint32_t eventId, const FieldPair *fields,
                          IEvent **event)
{
    IObject *object = nullptr;
    STATUS status = PopulateEventFactory(owner, &object);
    if (QV_FAILED(status)) {
        return status;
    }
    IPopulateEvent *populate = nullptr;
    status = QueryInterfaceAs(object, &populate);
    object->Release();
    if (QV_FAILED(status)) {
        return status;
    }
    status = populate->FastPopulate(eventId, bus, event, fields);
    populate->Release();
    return status;
}
