// The model enhancer (class 0x080003ED): routed an event, it adds fields to that same event,
// copied from other fields of the event, read from model records found by a rollup query keyed
// on the event, or taken from constants of its configuration block. It never overwrites a field
// the event already carries; a failing step ends the enhancement of that event, and the fields
// added before stay.
#pragma once

#include <cstdint>

#include "ComponentContracts.h"
#include "IEventBus.h"
#include "SMConfigFormat.h"
#include "SituationalModel.h"

class SMEnhancer : public Implements<IActor, IConfigurable> {
public:
    // Finds the model instance of the owner's context (none: attribute specifications fail).
    explicit SMEnhancer(ComponentContext *owner);

    STATUS QueryInterface(uint32_t interfaceId, void **object) override
    {
        return FindInterface(interfaceId, object, STATUS_NOT_SUPPORTED);
    }

    // The block stays the configuration's; 0xE0000002 for one shorter than its header or of another
    // version, which leaves the enhancer unconfigured.
    STATUS SetConfiguration(const void *config, size_t size) override;
    STATUS ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG route) override;

protected:
    ~SMEnhancer() override;

private:
    const SMEnhancerConfig *m_Config = nullptr;
    SituationalModel *m_Model;
};

// The check of a block the enhancer runs when configured (for the build's check too).
STATUS CheckSMEnhancerConfig(const void *config, size_t size);

// The class factory; 0xC000009A when the enhancer cannot be allocated.
STATUS SMEnhancerFactory(ComponentContext *owner, IObject **object);
