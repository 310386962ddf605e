/*
 * Turns download requests into files in the install directory and reports the outcome by a
 * completion event. Requests that arrive before the first cloud connection wait in m_Pending;
 * later ones go straight to the work queue, whose routine DownloadWork runs ProcessDownloadEntry
 * up to DOWNLOAD_ATTEMPTS times. An attempt checks the name, the bus's stop, the policy and the
 * hash of an existing target, and only then fetches into the temporary file, verifies it and
 * renames it into place. Partial data stays on disk between attempts, so a cut transfer is
 * resumed. m_Lock guards m_Started and m_Pending.
 */
#include "LFODownloadActor.h"

#include <unistd.h>

#include <atomic>
#include <ctime>

#include "CloudPackets.h"
#include "DownloadFiles.h"
#include "DownloadSocket.h"
#include "DownloadTimes.h"
#include "EventManifestTypes.h"
#include "HostServices.h"
#include "IFileHash.h"
#include "InstallPath.h"
#include "PlainHash.h"
#include "Rtl.h"
#include "SimpleStore.h"
#include "StrHelp.h"
#include "Trace.h"

namespace {
// Atomic, since they may be set while the work routine reads them. Each is loaded on its own, so a
// reader can see a new value beside an old one.
std::atomic<uint32_t> g_StallMilliseconds{DownloadTimes{}.StallMilliseconds};
std::atomic<uint32_t> g_SendMilliseconds{DownloadTimes{}.SendMilliseconds};
std::atomic<uint32_t> g_SliceMilliseconds{DownloadTimes{}.SliceMilliseconds};

// A wait is passed as a negative count of these units: 30000 ms becomes -300000000.
constexpr int64_t UNITS_PER_MILLISECOND = 10000;
const UNICODE_STRING POLICY_KEY = RtlConstantString(u"DCU");
const UNICODE_STRING RTR_DIRECTORY = RtlConstantString(u"Rtr");

int64_t NowMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// The active bus and its stop state, held for one attempt.
class ActiveBus {
public:
    ActiveBus() = default;
    ~ActiveBus()
    {
        if (Stop != nullptr) {
            Stop->Release();
        }
        if (Bus != nullptr) {
            Bus->Release();
        }
    }
    ActiveBus(const ActiveBus &) = delete;
    ActiveBus &operator=(const ActiveBus &) = delete;

    STATUS Acquire()
    {
        STATUS status = HostServices::GetEventBusByContext(nullptr, IID_IEventBusStopState,
                                                           reinterpret_cast<void **>(&Stop));
        if (QV_FAILED(status)) {
            Stop = nullptr;
            QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Cannot get IEventBusStopState interface: %!STATUS!", status);
            return status;
        }
        // If this fails, Stop is still held and the destructor releases it.
        status = QueryInterfaceAs(Stop, &Bus);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Couldn't get EventBus interface: %!STATUS!", status);
        }
        return status;
    }
    ComponentContext *Context() const { return static_cast<ComponentContext *>(Bus->GetOwner()); }

    IEventBusStopState *Stop = nullptr;
    IEventBus *Bus = nullptr;
};

// Chunks as the socket delivers them; a wait for data ends on the bus's stop or after the stall
// time.
class SocketChunks : public ReplyChunks {
public:
    // Both pointers are borrowed without a reference, so the socket and the ActiveBus must outlive
    // this object.
    SocketChunks(ISocket *socket, IEventBusStopState *stop) : m_Socket(socket), m_Stop(stop) {}

    STATUS Next(const uint8_t **data, uint32_t *length) override
    {
        // The deadline starts anew with each call, so it limits the silence between two chunks,
        // not the length of the whole transfer.
        const int64_t deadline = NowMilliseconds() + g_StallMilliseconds.load();
        for (;;) {
            // Tested again after each slice, so a stop is noticed within about one slice rather
            // than the full stall time.
            if (m_Stop->IsStopSignaled()) {
                QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Receive error: %!STATUS!", STATUS_CANCELLED);
                return STATUS_CANCELLED;
            }
            if (!m_Socket->IsConnected()) {
                QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Cannot receive on disconnected socket");
                return STATUS_CONNECTION_DISCONNECTED;
            }
            STATUS status = m_Socket->Receive(data, length);
            if (status == STATUS_PENDING) {
                const int64_t left = deadline - NowMilliseconds();
                if (left <= 0) {
                    return STATUS_IO_TIMEOUT;
                }
                // The last slice is cut to the time left: with 400 ms left and a 1000 ms slice the
                // wait is -4000000 units.
                const Timestamp slice =
                    -std::min<int64_t>(left, g_SliceMilliseconds.load()) * UNITS_PER_MILLISECOND;
                status = m_Socket->WaitForReadable(0, &slice);
                // A timeout here only means the slice ran out; the loop then checks stop,
                // connection and deadline again.
                if (QV_FAILED(status) && status != STATUS_TIMEOUT) {
                    QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Receive error: %!STATUS!", status);
                    return status;
                }
                continue;
            }
            if (QV_FAILED(status)) {
                QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Receive error: %!STATUS!", status);
                return status;
            }
            if (*length == 0) {
                // The server closed the connection.
                QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Cannot receive on disconnected socket");
                return STATUS_CONNECTION_DISCONNECTED;
            }
            return STATUS_SUCCESS;
        }
    }

private:
    ISocket *m_Socket;
    IEventBusStopState *m_Stop;
};

class FileSink : public ReplySink {
public:
    // Writes go where the descriptor stands, which OpenTemporary has set to the end of the file.
    // The descriptor stays the caller's to close.
    explicit FileSink(int descriptor) : m_Descriptor(descriptor) {}

    STATUS Write(const uint8_t *data, uint32_t length) override
    {
        // write may take only part: of 1000 bytes with 600 written, the next turn offers the
        // remaining 400. A result of 0 counts as failure, so the loop cannot spin without
        // progress.
        while (length != 0) {
            ssize_t wrote = write(m_Descriptor, data, length);
            if (wrote <= 0) {
                QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Could not write to the download file: %!ERRNO!", errno);
                return STATUS_UNSUCCESSFUL;
            }
            data += wrote;
            length -= uint32_t(wrote);
        }
        return STATUS_SUCCESS;
    }

private:
    int m_Descriptor;
};

// Whether the file's SHA-256 is the expected one.
STATUS FileMatchesHash(ComponentContext *context, int descriptor, const CountedBuffer *expected)
{
    IFileHash *hasher = nullptr;
    STATUS status = HostServices::CreateInstance(context, CLSID_FileHash, IID_IFileHash,
                                                 reinterpret_cast<void **>(&hasher));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Couldn't create FileHash: %!STATUS!", status);
        return status;
    }
    CountedBuffer *digest = nullptr;
    if (status = hasher->AddHashAlgorithm(PLAIN_HASH_SHA256); QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Couldn't add SHA256 to hash algorithms: %!STATUS!", status);
    } else if (status = hasher->CalculateFileHash(descriptor, FILE_HASH_WHOLE_FILE, &digest);
               QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Couldn't calculate file hash: %!STATUS!", status);
    } else if (!EqualCountedBuffers(digest, expected)) {
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Hash doesn't match!");
        // A status of its own lets FetchIntoTemporary tell wrong contents, which it deletes, from
        // a failure to read them.
        status = STATUS_QV_HASH_MISMATCH;
    }
    FreePool(digest, COUNTED_BUFFER_TAG);
    hasher->Release();
    return status;
}

STATUS ConnectToServer(IObject *actor, const ActiveBus &bus, const DownloadEntry *entry, ISocket **socket)
{
    STATUS status = CreateDownloadSocket(actor, socket);
    if (QV_FAILED(status)) {
        return status;
    }
    status = ConnectDownloadSocket(*socket, entry->Host, entry->Port);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Could not connect to server: %!STATUS!", status);
    } else if (bus.Stop->IsStopSignaled()) {
        // The connect does not watch for a stop, so one that came meanwhile is caught here before
        // a request is sent.
        status = STATUS_CANCELLED;
    }
    // On failure the caller gets null and so has no socket to disconnect.
    if (QV_FAILED(status)) {
        (*socket)->Release();
        *socket = nullptr;
    }
    return status;
}

STATUS SendFileGetRequest(ISocket *socket, PCUNICODE_STRING remoteName, uint32_t offset)
{
    uint8_t agentId[LFO_AGENT_ID_SIZE];
    ReadCloudId(CLOUD_AGENT_ID_NAME, agentId);
    uint8_t *request = nullptr;
    uint32_t size = 0;
    STATUS status = BuildFileGetRequest(agentId, offset, remoteName, &request, &size);
    if (QV_FAILED(status)) {
        return status;
    }
    const Timestamp timeout = -int64_t(g_SendMilliseconds.load()) * UNITS_PER_MILLISECOND;
    status = socket->Send(request, size, -1, &timeout);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Could not call Socket->Send: %!STATUS!", status);
    }
    FreeFileGetRequest(request);
    return status;
}

// What one attempt left behind for the clean-up after a failure.
struct AttemptTrace {
    bool TemporaryOpened = false;
    uint32_t StartOffset = 0;
    uint64_t Written = 0;
    bool DeleteTemporary = false;
};

// Fetches the file from the server into the temporary file and checks it; the actor owns the
// socket.
STATUS FetchIntoTemporary(IObject *actor, const ActiveBus &bus, const DownloadEntry *entry,
                          DownloadFiles &files, ServerFailure *failure, AttemptTrace *trace)
{
    int descriptor = -1;
    STATUS status = files.OpenTemporary(&descriptor, &trace->StartOffset);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Could not open download file: %!STATUS!", status);
        return status;
    }
    trace->TemporaryOpened = true;
    ISocket *socket = nullptr;
    status = ConnectToServer(actor, bus, entry, &socket);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Cannot connect to server: %!STATUS!", status);
    } else if (status = SendFileGetRequest(socket, entry->RemoteName, trace->StartOffset);
               QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Unable to send File Get Request %!STATUS!", status);
    } else {
        SocketChunks chunks(socket, bus.Stop);
        FileSink sink(descriptor);
        status = ReceiveGetResponse(&chunks, &sink, &trace->Written, failure);
        // The server refused to start at the leftover's length. The file is only marked here;
        // ProcessDownloadEntry deletes it, so that the next attempt can ask from offset 0.
        if (status == STATUS_QV_DOWNLOAD_SERVER_FAILURE && failure->Code == LFO_ERROR_INVALID_OFFSET) {
            QV_TRACE(TRACE_WARNING, FAC_DOWNLOAD, "Invalid starting offset: %u", trace->StartOffset);
            trace->DeleteTemporary = true;
        } else if (status == STATUS_QV_DOWNLOAD_SERVER_FAILURE) {
            QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Cloud error: %u - %wZ", unsigned(failure->Code),
                     failure->Message);
        } else if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Unable to Receive Get Response: %!STATUS!", status);
        }
    }
    if (socket != nullptr) {
        socket->Disconnect();
        socket->Release();
    }
    close(descriptor);
    // The partial file stays in place: 5000 bytes from before plus 3000 from this attempt let the
    // next one ask from 8000.
    if (QV_FAILED(status)) {
        return status;
    }
    // The whole file is hashed, since it may hold bytes from earlier attempts that were not yet
    // checked.
    status = files.OpenTemporaryForReading(&descriptor);
    if (QV_SUCCESS(status)) {
        status = FileMatchesHash(bus.Context(), descriptor, entry->ExpectedHash);
        close(descriptor);
    }
    if (status == STATUS_QV_HASH_MISMATCH) {
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Plaintext hash does not match expected hash");
        // Were it kept, the next attempt would resume behind wrong bytes and fail the same way.
        files.DeleteTemporary();
    }
    return status;
}

STATUS ThrowCompletionEvent(const ActiveBus &bus, const DownloadEntry *entry, STATUS result,
                            const ServerFailure &failure)
{
    uint16_t fieldCount = 0;
    const EventFieldEntry *configured = nullptr;
    // The configured type must be known before anything is built; its field list also tells
    // whether field 47 is to be sent.
    STATUS status = bus.Bus->GetEventTypeData(entry->CompletionEventId, &fieldCount, &configured);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Completion event id not in config: %x %!STATUS!",
                 entry->CompletionEventId, status);
        return status;
    }
    IPopulateEvent *populate = nullptr;
    status = HostServices::CreateInstance(bus.Context(), CLSID_PopulateEvent, IID_IPopulateEvent,
                                          reinterpret_cast<void **>(&populate));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Couldn't create PopulateEvent: %!STATUS!", status);
        return status;
    }
    // The message field is filled in either case; without a server message it points to this empty
    // string, which must live while the field list is in use.
    WCHAR nothing[1] = {0};
    UNICODE_STRING empty{0, sizeof(nothing), nothing};
    const UNICODE_STRING *message = failure.Message != nullptr ? failure.Message : &empty;
    const uint32_t code = failure.Code;
    // The expected hash is reported even after a failure, not a digest of what arrived.
    const FieldBuffer hash{entry->ExpectedHash->Length, entry->ExpectedHash->Data};
    bool hasId = false;
    for (uint16_t i = 0; i < fieldCount; i++) {
        hasId = hasId || configured[i].FieldId == FIELD_ID_REQUEST_ID;
    }
    // Without field 47 in the configured type, its id 0 ends the list early.
    const auto fields =
        EventFields(FIELD_ID_TARGET_FILE_NAME, entry->TargetName, FIELD_ID_DOWNLOAD_STATUS, &result,
                    FIELD_ID_DOWNLOAD_ERROR_MESSAGE, message, FIELD_ID_CLOUD_ERROR_CODE, &code,
                    FIELD_ID_FILE_SHA256, &hash, hasId ? FIELD_ID_REQUEST_ID : 0u, &entry->RequestId);
    // Optional, so it is set apart from the fixed list: a null pointer skips SetFieldData
    // altogether.
    const CountedBuffer *cloudRequest = entry->CloudRequestId;
    const FieldBuffer request = cloudRequest != nullptr
                                    ? FieldBuffer{cloudRequest->Length, cloudRequest->Data}
                                    : FieldBuffer{0, nullptr};
    IEvent *event = nullptr;
    if (status = populate->SetEventType(entry->CompletionEventId, bus.Bus); QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "SetEventType failed: %!STATUS!", status);
    } else if (status = populate->SetFields(fields.data()); QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Couldn't set fields: %!STATUS!", status);
    } else if (cloudRequest != nullptr &&
               QV_FAILED(status = populate->SetFieldData(FIELD_ID_CLOUD_REQUEST_ID, &request))) {
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Couldn't add CloudRequestId field: %!STATUS!", status);
    } else if (status = populate->EventCompleted(&event); QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Event completion failed: %!STATUS!", status);
    } else {
        bus.Bus->QVThrow(event);
    }
    populate->Release();
    return status;
}
} // namespace

DownloadTimes GetDownloadTimes()
{
    return DownloadTimes{g_StallMilliseconds.load(), g_SendMilliseconds.load(), g_SliceMilliseconds.load()};
}

void SetDownloadTimes(const DownloadTimes &times)
{
    g_StallMilliseconds.store(times.StallMilliseconds);
    g_SendMilliseconds.store(times.SendMilliseconds);
    g_SliceMilliseconds.store(times.SliceMilliseconds);
}

LFODownloadActor::LFODownloadActor(ComponentContext *)
{
    QvInitializeRwLock(&m_Lock);
    InitializeListHead(&m_Pending);
    // length goes in as the buffer size and comes back as the value's size. A missing value or one
    // of another size sets the flag to 0, which switches the policy off.
    uint32_t length = sizeof(m_PolicyFlag);
    if (QV_FAILED(GetSimpleStoreValue(&POLICY_KEY, &m_PolicyFlag, &length)) ||
        length != sizeof(m_PolicyFlag)) {
        m_PolicyFlag = 0;
    }
}

STATUS LFODownloadActor::Initialize()
{
    // The queue passes this pointer back to DownloadWork as its context, so the actor must outlive
    // the queue's work.
    STATUS status = CreateQueueInstance(DownloadWork, 1, 0, 0, this, &m_Queue);
    if (QV_FAILED(status)) {
        m_Queue = nullptr;
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Couldn't create queue: %!STATUS!", status);
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Initialize failed: %!STATUS!", status);
    }
    return status;
}

LFODownloadActor::~LFODownloadActor()
{
    // Entries still queued reach the work routine as cancelled and are freed there.
    if (m_Queue != nullptr) {
        // Released before the lock and the other members go, because queued work still refers to
        // this actor.
        m_Queue->Release();
    }
    // These entries came before a cloud connection and were not handed to the queue, so no work
    // routine frees them.
    while (!IsListEmpty(&m_Pending)) {
        FreeDownloadEntry(reinterpret_cast<DownloadEntry *>(RemoveHeadList(&m_Pending)));
    }
    QvDestroyRwLock(&m_Lock);
}

STATUS LFODownloadActor::ProcessEvent(DispatchContext *, IEvent *event, ULONG)
{
    const uint32_t eventId = event->GetEventId();
    // The low 16 bits hold the event type: 0x308000AD gives 0xAD, which is 173.
    switch (eventId & 0xFFFF) {
    case EVENT_TYPE_LFO_DOWNLOAD: {
        STATUS status = QueueDownload(event);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Couldn't queue download record: %!STATUS!", status);
        }
        return status;
    }
    case EVENT_TYPE_CLOUD_CONNECTED:
        // The lock covers both the flag and the emptying of the list. Otherwise QueueDownload
        // could see the flag unset and add an entry to m_Pending after the last one was moved,
        // where it would stay.
        QvAcquireRwLockExclusive(&m_Lock);
        // Only the first connection moves the waiting entries, in order of arrival; a later one
        // finds the flag set and does nothing.
        if (!m_Started) {
            m_Started = true;
            while (!IsListEmpty(&m_Pending)) {
                m_Queue->Enqueue(RemoveHeadList(&m_Pending));
            }
        }
        QvReleaseRwLock(&m_Lock);
        return STATUS_SUCCESS;
    default:
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Unexpected Event type received: %08x", eventId);
        return STATUS_NOT_SUPPORTED;
    }
}

STATUS LFODownloadActor::QueueDownload(IEvent *event)
{
    DownloadEntry *entry = nullptr;
    STATUS status = AllocateDownloadEntry(event, &entry);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Couldn't allocate download entry: %!STATUS!", status);
        return status;
    }
    // Once linked below, the entry belongs to the queue or the pending list, and this method must
    // not touch it again.
    QvAcquireRwLockExclusive(&m_Lock);
    if (m_Started) {
        m_Queue->Enqueue(&entry->Link);
    } else {
        InsertTailList(&m_Pending, &entry->Link);
    }
    QvReleaseRwLock(&m_Lock);
    return STATUS_SUCCESS;
}

void LFODownloadActor::DownloadWork(LIST_ENTRY *item, uint8_t cancelled, void *context)
{
    // Link is the first member, so the item's address is the entry's address.
    auto *entry = reinterpret_cast<DownloadEntry *>(item);
    auto *actor = static_cast<LFODownloadActor *>(context);
    // A cancelled item skips the loop and is freed without a completion event. A stop seen during
    // the loop does not leave it: the remaining attempts run too, without a pause between them,
    // and the last one still tries to report once it has the bus.
    for (uint32_t attempt = 1; !cancelled && attempt <= DOWNLOAD_ATTEMPTS; attempt++) {
        if (QV_SUCCESS(actor->ProcessDownloadEntry(entry, attempt))) {
            break;
        }
    }
    FreeDownloadEntry(entry);
}

bool LFODownloadActor::ProhibitedByPolicy(uint32_t completionEventId) const
{
    if (m_PolicyFlag == 0) {
        return false;
    }
    for (uint32_t type : DOWNLOAD_POLICY_TYPES) {
        if ((completionEventId & 0xFFFF) == type) {
            return true;
        }
    }
    return false;
}

STATUS LFODownloadActor::ProcessDownloadEntry(DownloadEntry *entry, uint32_t attempt)
{
    ActiveBus bus;
    STATUS status = bus.Acquire();
    if (QV_FAILED(status)) {
        // Without the bus there is no way to throw an event, so here even the last attempt ends
        // without a report.
        return status;
    }
    const bool inRtr = (entry->CompletionEventId & 0xFFFF) == EVENT_TYPE_RTR_COMPLETION;
    // An unsafe name gives a null path, which the first test below turns into a failure before a
    // file is opened.
    PUNICODE_STRING targetPath = IsSafeTargetName(entry->TargetName)
                                     ? BuildInstallPath(inRtr ? &RTR_DIRECTORY : nullptr, entry->TargetName)
                                     : nullptr;
    DownloadFiles files(entry->TargetName, inRtr, entry->ExpectedHash);
    ServerFailure failure;
    AttemptTrace trace;
    int target = -1;
    if (targetPath == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Unable to GetQvAbsolutePath for %wZ", entry->TargetName);
        status = STATUS_UNSUCCESSFUL;
    } else if (bus.Stop->IsStopSignaled()) {
        status = STATUS_CANCELLED;
    } else if (ProhibitedByPolicy(entry->CompletionEventId)) {
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Download prohibited by local policy");
        status = STATUS_QV_DOWNLOAD_PROHIBITED;
    } else if (status = files.Status(); QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Could not get temp filename: %!STATUS!", status);
    } else if (QV_SUCCESS(files.OpenTarget(&target)) &&
               QV_SUCCESS(status = FileMatchesHash(bus.Context(), target, entry->ExpectedHash))) {
        // The target already has the expected hash: nothing to fetch.
    } else if (status = FetchIntoTemporary(this, bus, entry, files, &failure, &trace); QV_SUCCESS(status)) {
        // Reached only when the temporary file has the expected hash, so an existing target stays
        // untouched until then.
        status = files.MoveIntoPlace(targetPath);
    }
    if (target >= 0) {
        close(target);
    }
    // A failed attempt before the last one is not reported, since the next may succeed.
    if (QV_SUCCESS(status) || attempt == DOWNLOAD_ATTEMPTS) {
        STATUS thrown = ThrowCompletionEvent(bus, entry, status, failure);
        if (QV_FAILED(thrown)) {
            QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD,
                     QV_SUCCESS(status)
                         ? "Couldn't throw completion event after successful download! %x %!STATUS!"
                         : "Couldn't throw completion event after failed download! %x %!STATUS!",
                     entry->CompletionEventId, thrown);
        }
    }
    // A partial file is kept for the next attempt unless its offset was refused or it is still
    // empty. Start 0 and written 0 deletes it; start 0 and written 3000, or start 5000 and written
    // 0, keeps it.
    if (QV_FAILED(status) && (trace.DeleteTemporary || (trace.TemporaryOpened && trace.Written == 0 &&
                                                        trace.StartOffset == 0 && files.TemporaryExists()))) {
        STATUS deleted = files.DeleteTemporary();
        if (QV_FAILED(deleted)) {
            QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Could not delete tempfile after failure: %!STATUS!",
                     deleted);
        }
    }
    // Freed only now because the completion event above takes its text from here.
    if (failure.Message != nullptr) {
        FreeAllocatedString(failure.Message);
    }
    if (targetPath != nullptr) {
        FreeAllocatedString(targetPath);
    }
    return status;
}
