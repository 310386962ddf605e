// The pass-all filter (class 0x20003E9): a route item behind it always takes its pass branch.
#pragma once

#include "ComponentModel.h"
#include "IEventBus.h"

class PassFilter : public Implements<IFilter> {
public:
    explicit PassFilter(ComponentContext *owner) : ObjectBase(owner) {}

    STATUS QueryInterface(uint32_t interfaceId, void **object) override
    {
        return FindInterface(interfaceId, object, STATUS_NOT_SUPPORTED);
    }
    uint8_t Evaluate(DispatchContext *, IEvent *) override { return 1; }
};

// A new filter; 0xC000009A when it cannot be allocated.
STATUS PassFilterFactory(ComponentContext *owner, IObject **object);
