// The large-file download actor (class 0x040003EF, one per process): files too large for the
// event connection (channel files, update files) are fetched from the download server a request
// event names. Requests collect from start-up; the first cloud connection report starts the one
// worker, which takes them one at a time: up to five attempts without a pause, each resuming the
// temporary file under Downloads, then the hash check and the move into place, and the request's
// completion event on success or after the fifth failure.
#pragma once

#include <cstdint>

#include "DownloadEntry.h"
#include "IEventBus.h"
#include "LfoProtocol.h"
#include "Queue.h"
#include "QvRwLock.h"

// The cloud's connection report.
inline constexpr uint32_t EVENT_TYPE_CLOUD_CONNECTED = 313;
inline constexpr uint32_t EVENT_TYPE_LFO_DOWNLOAD = 173;
// Completions of this type put the file under Rtr.
inline constexpr uint32_t EVENT_TYPE_RTR_COMPLETION = 1061;
inline constexpr uint32_t DOWNLOAD_ATTEMPTS = 5;

// With the settings value "DCU" set, these completion types are refused.
inline constexpr uint32_t DOWNLOAD_POLICY_TYPES[] = {184, 185, 186, 216, 725, 778, 347};
inline constexpr STATUS STATUS_QV_DOWNLOAD_PROHIBITED = MakeStatus(0xE0020037);

class LFODownloadActor : public Implements<IActor> {
public:
    explicit LFODownloadActor(ComponentContext *owner);
    // Reads "DCU" and starts the work queue.
    STATUS Initialize();

    STATUS ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG route) override;

protected:
    ~LFODownloadActor() override;

private:
    STATUS QueueDownload(IEvent *event);
    static void DownloadWork(LIST_ENTRY *item, uint8_t cancelled, void *context);
    // One attempt, its completion event when due, and the temporary file's clean-up.
    STATUS ProcessDownloadEntry(DownloadEntry *entry, uint32_t attempt);
    bool ProhibitedByPolicy(uint32_t completionEventId) const;

    QvRwLock m_Lock;
    bool m_Started = false;
    LIST_ENTRY m_Pending;
    Queue *m_Queue = nullptr;
    uint8_t m_PolicyFlag = 0;
};
