// The Uid service (class 0x800003FD, restricted): the process-wide UidState. It maps process and
// thread ids to unique ids, keeps process tree ids and unique ids accepted from events, and
// persists each counter's watermark in the settings store. Which table serves a field is the
// field's id class in the bus's manifest; what an event does to the id is the field's disposition
// in the committed situational-model configuration (UidSeams.h).
#pragma once

#include <cstdint>

#include "ComponentContracts.h"
#include "QvRwLock.h"
#include "TreeTable.h"
#include "UidSeams.h"
#include "UidState.h"
#include "UidTable.h"
#include "UidWatermark.h"

// Field id classes: which table serves a field.
enum UidIdClass : uint16_t {
    UID_CLASS_PROCESS = 2,
    UID_CLASS_THREAD = 3,
    UID_CLASS_TREE = 4,
    UID_CLASS_ACCEPTED = 5,
};

class Uid : public Implements<ISingleton, UidState> {
public:
    // modelLock: the process-wide lock the model's configuration commit writes under.
    Uid(void *owner, QvRwLock *modelLock);

    // Reads and stores the watermarks of the process, thread and tree counters.
    STATUS Initialize();
    // Under the write side of the model lock.
    void SetDispositionSource(UidDispositionSource *source) { m_Source = source; }

    STATUS QueryInterface(uint32_t interfaceId, void **object) override;
    STATUS SetOwner(ComponentContext *context) override;

    STATUS GetUidForId(uint16_t fieldId, uint32_t eventId, uint64_t id, uint64_t *uid) override;
    STATUS GetIdForUid(uint16_t idClass, uint64_t uid, UidLookup *lookup) override;
    STATUS PropagateUid(uint16_t fieldId, uint32_t eventId, uint64_t parentId, uint64_t id,
                        uint64_t *uid) override;
    STATUS AcceptUid(uint16_t fieldId, uint32_t eventId, uint64_t id, uint64_t *uid) override;

    UidServiceSizes Sizes();

private:
    STATUS GetIdClass(uint16_t fieldId, uint16_t *idClass);
    STATUS GetFieldDisposition(uint16_t fieldId, uint32_t eventId, uint16_t *flags);
    // The class and the flags of a field that must have a disposition, each failure logged.
    STATUS GetClassAndDisposition(uint16_t fieldId, uint32_t eventId, uint16_t *idClass, uint16_t *flags);
    UidTable *TableOf(uint16_t idClass);

    ComponentContext *m_BusOwner = nullptr;
    QvRwLock *m_ModelLock;
    UidDispositionSource *m_Source = nullptr;
    UidWatermark m_UpidWatermark;
    UidWatermark m_UtidWatermark;
    UidWatermark m_TreeWatermark;
    UidTable m_Upids;
    UidTable m_Utids;
    TreeTable m_Trees;
    TreeTable m_Accepted;
};

// The class factory: the existing service with one more reference; none yet: "Failed to retrieve
// Uid state", 0xC0000001.
STATUS UidFactory(ComponentContext *owner, IObject **object);
