// FastPopulate of the earlier release: sets the type, sets the fields and completes the event
// itself, each step's failure logged by that step alone.
#include "PopulateEvent.h"

STATUS PopulateEvent::FastPopulate(uint32_t eventId, IEventBus *bus, IEvent **event, const FieldPair *fields)
{
    return SetTypeFieldsAndComplete(eventId, bus, event, fields);
}
