// The channel processor (class 1038, one per process): content the cloud pushes arrives as
// channel files. When a channel file was downloaded the processor checks it, records it in the
// channel store and activates it: it walks the stored files of the channel from the active
// version on, hands each file to the components registered for the channel (or, for tag
// channels, turns it into tag events itself), advances the active version, and reports the
// active and requested versions to the cloud so that it can send what is missing.
//
// Consumers register per channel through ChannelNotificationReg; they are called through the
// process's channel-file callbacks on the bus thread that delivered the download event, under the
// processor's mutex, so a consumer must not call back into the processor from another thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ChannelStore.h"
#include "ContentEvents.h"
#include "IChannelNotification.h"
#include "IEventBus.h"
#include "IVortel.h"
#include "ReentrantMutex.h"
#include "StringList.h"

inline constexpr uint32_t EVENT_ID_CHANNEL_RUNDOWN = 0x30800550;
inline constexpr uint32_t FIELD_ID_RUNDOWN_KIND = 1813;

// Rundown kinds: one channel, the first rundown of the process; any other kind is all channels.
inline constexpr uint16_t CHANNEL_RUNDOWN_ONE = 1;
inline constexpr uint16_t CHANNEL_RUNDOWN_FIRST = 3;

// What the channel-file callbacks are called with.
enum ChannelNotificationKind : uint16_t {
    CHANNEL_FILE_READY = 1,
    CHANNEL_UP_TO_DATE = 2,
};

struct ChannelNotification {
    uint32_t ChannelId;
    uint16_t Kind;
    const void *Data;
    size_t Size;
    uint32_t Version;
    IEventBus *Bus;
};

class ChannelProcessor : public Implements<IActor, IVortel, IChannelNotificationReg> {
public:
    explicit ChannelProcessor(ComponentContext *owner);

    // IActor: the download of a channel file (0x308001D2) and the rundown (0x30800550).
    STATUS ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG route) override;

    // IVortel
    STATUS GetAvailableChannelVersion(uint32_t channel, uint32_t *version) override;
    STATUS SetRequestedChannelVersion(uint32_t channel, uint32_t version) override;
    STATUS GetActiveChannelVersion(uint32_t channel, uint32_t *version) override;
    STATUS ActivateChannel(IEventBus *bus, uint32_t channel, uint32_t *version) override;

    // ChannelNotificationReg
    STATUS RegisterChannelNotification(uint32_t channel, IChannelFileConsumer *consumer,
                                       ChannelRegistration **registration) override;
    void UnregisterChannelNotification(ChannelRegistration *registration) override;

protected:
    ~ChannelProcessor() override;

private:
    // A file at hand: its header, bytes and size.
    struct ChannelFileData {
        GENERIC_CHANNEL_FILE_HEADER Header;
        const uint8_t *Data;
        uint32_t Size;
    };

    STATUS HandleChannelDownload(IEventBus *bus, IEvent *event);
    // Takes in a downloaded file that continues the channel's active version (or a full file of a
    // channel that is not a tag channel) and the stored files that follow it. Under the mutex.
    STATUS ActivateDownloadedFile(IEventBus *bus, LoadedChannel *channel, const ChannelFileData &file);
    // ActivateChannelInternal for a download: a failure other than "not found" is logged and
    // returned, "not found" is success.
    STATUS LoadMoreChannelData(IEventBus *bus, uint32_t channel, const ChannelFileData *newFile,
                               bool restartFromZero);
    STATUS HandleChannelRundown(IEventBus *bus, IEvent *event);
    // Walks the stored files from the active version on, advancing it with each file; newFile (or
    // null) is a file that has just arrived. With restartFromZero, a walk that finds no file at
    // the active version starts once more from version 0. Under the mutex.
    STATUS ActivateChannelInternal(IEventBus *bus, uint32_t channel, const ChannelFileData *newFile,
                                   bool restartFromZero, uint32_t *version);
    STATUS WalkChannel(IEventBus *bus, LoadedChannel *channel, const ChannelFileData *newFile,
                       bool restartFromZero, uint32_t *version, bool *cleanUpDue, UNICODE_STRING_LIST *keep);
    // Hands a file's content out: tag events for a tag channel, else the consumers of its channel.
    STATUS ProcessChannelFile(IEventBus *bus, const ChannelFileData &file);
    static STATUS ProduceChannelVersionRequiredEvent(IEventBus *bus, uint32_t channel, uint32_t active,
                                                     uint32_t requested);
    static STATUS CleanUpChannelFiles(uint32_t channel, const UNICODE_STRING_LIST *keep);

    ReentrantMutex m_Mutex;
    ChannelStore m_Store;
    bool m_FirstRundown = true;
};
