// The channel store: every channel file the agent accepted is recorded, with its SHA-256, in the
// Registry.bin store (one collection per channel, one record per file), so that after a restart
// the chain of files from version 0 up to the newest version can be found and activated again.
// In memory each loaded channel keeps its records sorted by start and end version, the path
// through them (the chain the channel is activated along) and the channel processor's context.
//
// It has no lock of its own: every operation runs under the channel processor's mutex.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ChannelFile.h"
#include "ListEntry.h"
#include "StmCallbacks.h"

struct ChannelRecord {
    uint32_t ChannelId;
    uint32_t StartVersion;
    uint32_t EndVersion;
    uint8_t Hash[CHANNEL_HASH_SIZE];
};

// The channel processor's view of a channel.
struct ChannelContext {
    uint32_t ActiveVersion;
    uint32_t RequestedVersion;
};

struct StoredChannelRecord : PoolAllocated {
    LIST_ENTRY Link;
    ChannelRecord Record;
    bool OnPath;
};

struct LoadedChannel : PoolAllocated {
    explicit LoadedChannel(uint32_t channel);
    ~LoadedChannel();

    LIST_ENTRY Link;
    uint32_t ChannelId;
    LIST_ENTRY Records; // StoredChannelRecord, by start and then end version
    // The path: from the first record's start to PathEnd; empty without records.
    bool HasPath = false;
    uint32_t PathStart = 0;
    uint32_t PathEnd = 0;
    ChannelContext Context{};
};

class ChannelStore {
public:
    ChannelStore();
    ~ChannelStore();
    ChannelStore(const ChannelStore &) = delete;
    ChannelStore &operator=(const ChannelStore &) = delete;

    // The loaded channel, loaded from the store on first use (records that cannot be read are
    // deleted from the store first).
    STATUS RetrieveChannel(uint32_t channel, LoadedChannel **entry);
    // The channel when it is loaded, else null.
    LoadedChannel *FindLoadedChannel(uint32_t channel);
    // The first on-path record whose range holds the version; STATUS_NOT_FOUND when the path does
    // not start at 0 or the version is at or beyond its end.
    STATUS GetChannelRecord(uint32_t channel, uint32_t version, ChannelRecord *record);
    // Writes the record to the store and adds it to the loaded channel.
    STATUS PersistChannelRecord(const ChannelRecord *record);
    // The path's end, or 0 when the path does not start at 0.
    STATUS GetAvailableChannelVersion(uint32_t channel, uint32_t *version);
    // For a new file start-end of a loaded channel: drops the records that start at its end and
    // those with its start but another end, from the store and from memory.
    STATUS PathMaintenance(uint32_t channel, uint32_t start, uint32_t end);

    // Calls visit for every loaded channel until it fails; its status.
    template <class Visit> STATUS ForEachLoadedChannel(Visit visit)
    {
        for (LIST_ENTRY *link = m_Channels.Flink; link != &m_Channels; link = link->Flink) {
            STATUS status = visit(reinterpret_cast<LoadedChannel *>(link));
            if (QV_FAILED(status)) {
                return status;
            }
        }
        return STATUS_SUCCESS;
    }

private:
    STATUS OpenCollection(uint32_t channel, STM_HANDLE *collection);
    void CloseCollection(STM_HANDLE collection);
    STATUS CleanCorruptRecords(uint32_t channel);
    STATUS PopulateChannel(uint32_t channel, LoadedChannel **entry);
    STATUS WriteRecord(STM_HANDLE collection, const ChannelRecord *record);
    STATUS ReadRecord(STM_HANDLE record, ChannelRecord *out);
    // Deletes from the store the first record of the collection that matches; STATUS_NOT_FOUND
    // when none does.
    template <class Match> STATUS DeleteFirstRecord(STM_HANDLE collection, Match match);

    const STM_CALLBACKS *m_Stm;
    LIST_ENTRY m_Channels;
};

static_assert(offsetof(StoredChannelRecord, Link) == 0 && offsetof(LoadedChannel, Link) == 0,
              "list links lead to their records");

// Inserts the record in order; one with the same start and end replaces the older one.
void InsertChannelRecord(LoadedChannel *channel, StoredChannelRecord *record);
// Recomputes the path and the on-path flags after the records changed.
void ComputeChannelPath(LoadedChannel *channel);
