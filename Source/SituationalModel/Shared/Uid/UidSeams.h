// What the Uid service takes from the situational model and the machine: the field dispositions
// of the committed model configuration, the model instances whose lifetime is the service's, and
// the processor's time-stamp counter.
//
// Every model instance attaches before it is used and detaches before it is destroyed; the first
// attach creates the service and the last detach drops it. A commit makes that instance the
// source of dispositions; when the source detaches, the most recently committed instance still
// attached takes its place (or none), under the write side of the lock the service's operations
// read under, so a detached source is never read again.
#pragma once

#include <cstdint>

#include "Status.h"
#include "UidTable.h"

// Field disposition flags.
inline constexpr uint16_t UID_DISPOSITION_DELETE = 0x04;
inline constexpr uint16_t UID_DISPOSITION_NEW = 0x08;
inline constexpr uint16_t UID_DISPOSITION_PROPAGATE = 0x10;
inline constexpr uint16_t UID_DISPOSITION_ACCEPT = 0x20;

class UidDispositionSource {
public:
    // The disposition flags of the field in events of that id; STATUS_NOT_FOUND when the event
    // type has none for the field.
    virtual STATUS GetFieldDisposition(uint16_t fieldId, uint32_t eventId, uint16_t *flags) = 0;

protected:
    UidDispositionSource() = default;
    ~UidDispositionSource() = default;

private:
    friend class UidModelRegistry;
    UidDispositionSource *m_NextAttached = nullptr;
    uint64_t m_CommitSequence = 0; // 0 until committed
};

// The first attach creates the service (its watermarks read and written back); a failure there
// is returned and the instance is not attached.
STATUS UidAttachModel(UidDispositionSource *model);
// Makes the attached instance the source of dispositions (an instance not attached is ignored).
void UidCommitDispositions(UidDispositionSource *model);
void UidDetachModel(UidDispositionSource *model);

// The sizes of the service's tables, for diagnostics; false when there is no service.
struct UidServiceSizes {
    UidTableSizes Upids;
    UidTableSizes Utids;
    uint32_t Trees;
    uint32_t Accepted;
};
bool UidGetServiceSizes(UidServiceSizes *sizes);

// How many live ids a UPID or UTID table holds at most; 0 restores UID_TABLE_LIVE_LIMIT (tests set
// a small one).
void SetUidLiveIdLimit(uint32_t limit);
uint32_t UidLiveIdLimit();

// The time-stamp counter the low 20 bits of each unique id come from; null restores the processor's.
typedef uint64_t (*TimeStampCounterSource)();
void SetTimeStampCounterSource(TimeStampCounterSource source);
uint64_t ReadTimeStampCounter();
