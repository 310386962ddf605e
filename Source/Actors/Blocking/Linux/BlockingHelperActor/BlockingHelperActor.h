// The blocking helper actor (class 0x0400043D, one per configuration): writes the image hashes
// with their module tags, and the system tags, that the cloud's events carry into the serviceable
// module's tags files, where the module keeps the tables that decide exec blocking. Each event is
// one record: the file is opened write-only (never created), the hash, the tag count and each tag
// are written in writes of their own, and the file is closed. No state: events may come on any
// dispatch thread at once.
#pragma once

#include "ComponentModel.h"
#include "IEventBus.h"

class BlockingHelperActor : public Implements<IActor> {
public:
    explicit BlockingHelperActor(ComponentContext *owner) : ObjectBase(owner) {}

    // Always 0.
    STATUS ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG route) override;

protected:
    ~BlockingHelperActor() override = default;
};
