// The Uid service's interface (class 0x800003FD, interface 2000): it maps ids that the system
// reuses (process ids, thread ids and the like) to 64-bit ids unique for the life of the host.
// Event producers ask it for the unique id of an id while they fill an event; the field id and
// the event id tell it which kind of id it is given.
#pragma once

#include <cstdint>

#include "ComponentModel.h"

// What GetIdForUid finds for a unique id.
struct UidLookup {
    uint8_t Current; // 1 when the id still maps to this unique id
    uint64_t Id;
    uint64_t Uid;
};

// Operations in slot order after the five IObject operations.
class UidState : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_UidState;

    virtual STATUS GetUidForId(uint16_t fieldId, uint32_t eventId, uint64_t id, uint64_t *uid) = 0;
    virtual STATUS GetIdForUid(uint16_t idClass, uint64_t uid, UidLookup *lookup) = 0;
    virtual STATUS PropagateUid(uint16_t fieldId, uint32_t eventId, uint64_t parentId, uint64_t id,
                                uint64_t *uid) = 0;
    // The unique id found in the event goes in through uid; the one in force comes back.
    virtual STATUS AcceptUid(uint16_t fieldId, uint32_t eventId, uint64_t id, uint64_t *uid) = 0;

protected:
    ~UidState() = default;
};
