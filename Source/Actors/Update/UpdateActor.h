// The update actor (class 0x04000426, one per bus): a downloaded update manifest (the completion
// of its download, event type 184) becomes one download request per file meant for this agent,
// each naming its own completion event and carrying a download id (the list's generation in bits
// 16-31, the file's position in bits 0-15). When every file of the current list arrived, the
// manifest kind's handler takes the list: for the one kind there is, the switch to the new
// programs. A newer manifest replaces the list; completions of an older one are refused, and a
// failed download abandons the update.
#pragma once

#include <cstdint>

#include "IEventBus.h"
#include "QvRwLock.h"
#include "UpdateFiles.h"

inline constexpr uint32_t UPDATE_MANIFEST_KINDS = 1;
inline constexpr uint32_t EVENT_TYPE_UPDATE_MANIFEST = 184;
// Download ids at or above this carry no kind of the table.
inline constexpr uint32_t UPDATE_DOWNLOAD_ID_LIMIT = 0x04000000;
// Fields of the download request that carry a manifest record's data as it stands.
inline constexpr uint32_t FIELD_ID_UPDATE_DATA_68 = 68;
inline constexpr uint32_t FIELD_ID_UPDATE_DATA_69 = 69;
inline constexpr uint32_t FIELD_ID_UPDATE_DATA_70 = 70;
// Longest target name a completion may carry, in bytes.
inline constexpr uint32_t UPDATE_MAX_NAME_BYTES = 519;

class UpdateActor : public Implements<IActor> {
public:
    explicit UpdateActor(ComponentContext *owner);
    STATUS Initialize();

    STATUS ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG route) override;

protected:
    ~UpdateActor() override;

private:
    struct DownloadState {
        QvRwLock Lock;
        UpdateFileList *List = nullptr;
        // The current list's handle: generation | kind << 8, never 0.
        uint16_t Handle = 0;
    };

    STATUS HandleManifestDownloadComplete(uint32_t kind, IEventBus *bus, IEvent *event);
    STATUS HandleContentDownloadComplete(IEventBus *bus, IEvent *event);
    // Under the kind's lock: marks the file done; a list that became complete is detached and
    // handed out through *complete.
    STATUS RecordCompletion(DownloadState &state, uint32_t position, IEvent *event,
                            UpdateFileList **complete);

    DownloadState m_States[UPDATE_MANIFEST_KINDS];
    bool m_Initialized = false;
};
