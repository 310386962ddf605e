// Wildcard entries: a partial key derived from instance keys and the list of instances enlisted
// under it, most recent first. An entry exists while at least one reference points to it; each
// reference is also on its instance's list, so ending an instance takes it out of every entry.
#pragma once

#include <cstdint>

#include "ListEntry.h"
#include "Pool.h"
#include "Tuple.h"

struct Correlator;

inline constexpr uint32_t POOL_TAG_WILDCARD_REFERENCE = PoolTag("CR06");
inline constexpr uint32_t POOL_TAG_WILDCARD = PoolTag("CR07");

struct WildCard {
    LIST_ENTRY Link; // in its bucket
    LIST_ENTRY References;

    // The partial key copy; its TableIndex is the wildcard table's number.
    QvTuple *Key() { return reinterpret_cast<QvTuple *>(this + 1); }
};
static_assert(sizeof(WildCard) % 8 == 0);

inline constexpr uint32_t WILDCARD_KEY_OFFSET = sizeof(WildCard);

struct WildCardReference {
    LIST_ENTRY WildCardLink; // on the entry's list
    LIST_ENTRY InstanceLink; // on the instance's list
    Correlator *Instance;
    WildCard *Entry;
    uint32_t Hash; // of the partial key
    uint16_t Table;
};

inline WildCard *WildCardFromLink(LIST_ENTRY *link)
{
    return reinterpret_cast<WildCard *>(link);
}

// A new entry holding a copy of the key, with no references.
STATUS CreateWildCardInstance(const QvTuple *partialKey, WildCard **entry);
// A new reference, on no list yet.
STATUS CreateWildCardReference(Correlator *instance, uint16_t table, uint32_t hash,
                               WildCardReference **reference);
void FreeWildCard(WildCard *entry);
void FreeWildCardReference(WildCardReference *reference);
