/*
 * Keeps numbered channels moving from version to version as their files arrive. A download event
 * leads to a checked file, a persisted record and, if the file fits, a walk along the stored
 * records that processes one file after another. Tag files become events on the bus, while files
 * of other formats go to registered consumers through the channel-file callback. After a walk,
 * consumers are told the version reached and an event reports the active and requested versions.
 * The store and the loaded channels are used under one reentrant mutex.
 */
#include "ChannelProcessor.h"

#include <cstring>

#include "CleanUpFiles.h"
#include "HostServices.h"
#include "IEvent.h"
#include "QvCallbacks.h"
#include "Rtl.h"
#include "TagChannel.h"
#include "Trace.h"

// The registration of one consumer for one channel, owned by the consumer until it unregisters.
struct ChannelRegistration {
    uint32_t Channel;
    // A plain pointer on which no reference is taken here, so the consumer has to stay alive until
    // it unregisters.
    IChannelFileConsumer *Consumer;
    // Null until RegisterCallback fills it in; UnregisterChannelNotification needs it to remove
    // the callback.
    CallbackHandle Handle;
};

namespace {
constexpr uint32_t CHANNEL_REGISTRATION_TAG = PoolTag("ChRg");
// Files of a channel older than this that are off its chain are deleted after a full file.
constexpr uint64_t CHANNEL_FILE_KEEP_SECONDS = 86400;
// "C-cccccccc-" and a terminator.
constexpr size_t CHANNEL_PREFIX_CHARS = 12;

// Null means the event lacks the field, which callers test before use. The type is the caller's
// claim and is not checked here.
template <class T> const T *FieldOf(IEvent *event, uint32_t fieldId)
{
    return static_cast<const T *>(event->GetFieldPointer(fieldId));
}

// The channel-file callback of one registration: only notifications of its channel reach it.
void NotifyConsumer(uint32_t, void *context, void *data)
{
    const auto *registration = static_cast<const ChannelRegistration *>(context);
    const auto *notification = static_cast<const ChannelNotification *>(data);
    if (notification->ChannelId != registration->Channel) {
        return;
    }
    if (notification->Kind == CHANNEL_FILE_READY) {
        registration->Consumer->ProcessingChannelFile(notification->Bus, notification->ChannelId,
                                                      notification->Data, notification->Size);
    } else if (notification->Kind == CHANNEL_UP_TO_DATE) {
        registration->Consumer->ChannelUpToDate(notification->Bus, notification->ChannelId,
                                                notification->Version);
    }
}

void Notify(IEventBus *bus, uint32_t channel, ChannelNotificationKind kind, const void *data, size_t size,
            uint32_t version)
{
    // The notification lives on this stack frame and only borrows the file bytes, which are freed
    // once the walk moves on. A consumer that wants to keep any of it has to copy it during the
    // call.
    ChannelNotification notification{channel, uint16_t(kind), data, size, version, bus};
    InvokeCallbacks(CALLBACK_KEY_CHANNEL_FILE, &notification);
}

// Frees the file read for a record, but never the file that arrived.
class ReadFile {
public:
    ReadFile() = default;
    ~ReadFile() { FreeChannelFileData(m_Data); }
    // Copying is ruled out because two owners would free the same block twice.
    ReadFile(const ReadFile &) = delete;
    ReadFile &operator=(const ReadFile &) = delete;
    uint8_t **Data() { return &m_Data; }
    uint32_t *Size() { return &m_Size; }
    const uint8_t *Bytes() const { return m_Data; }
    uint32_t Length() const { return m_Size; }

private:
    uint8_t *m_Data = nullptr;
    uint32_t m_Size = 0;
};
} // namespace

ChannelProcessor::ChannelProcessor(ComponentContext *)
{
    // Reentrant because HandleChannelDownload holds the mutex while the activation it starts takes
    // it again in ActivateChannelInternal.
    InitializeReentrantMutex(&m_Mutex);
}

ChannelProcessor::~ChannelProcessor()
{
    DestroyReentrantMutex(&m_Mutex);
}

STATUS ChannelProcessor::ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG)
{
    STATUS status;
    const uint32_t eventId = event->GetEventId();
    if (eventId == EVENT_ID_CHANNEL_DOWNLOADED) {
        status = HandleChannelDownload(dispatch->Bus, event);
    } else if (eventId == EVENT_ID_CHANNEL_RUNDOWN) {
        status = HandleChannelRundown(dispatch->Bus, event);
    } else {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "ProcessEvent: unknown event type %d", int(eventId));
        return STATUS_NOT_SUPPORTED;
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Error processing event: %!STATUS!", status);
    }
    return status;
}

STATUS ChannelProcessor::HandleChannelDownload(IEventBus *bus, IEvent *event)
{
    const auto *downloadStatus = FieldOf<STATUS>(event, FIELD_ID_DOWNLOAD_STATUS);
    const auto *name = FieldOf<UNICODE_STRING>(event, FIELD_ID_TARGET_FILE_NAME);
    const auto *hash = FieldOf<FieldBuffer>(event, FIELD_ID_FILE_SHA256);
    if (downloadStatus == nullptr || name == nullptr || hash == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Missing event field(s)");
        return STATUS_QV_MISSING_EVENT_FIELDS;
    }
    STATUS status;
    // Copied out with memcpy, which makes no demand on the alignment of the field's storage.
    std::memcpy(&status, downloadStatus, sizeof(status));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Bad download status: %!STATUS!", status);
        return status;
    }
    // Has to be exactly 32 bytes, since that many are copied into the record and compared with the
    // file's digest.
    if (hash->Length != CHANNEL_HASH_SIZE) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Bad hash size: %0x", hash->Length);
        return STATUS_INVALID_BUFFER_SIZE;
    }
    ChannelRecord record{};
    std::memcpy(record.Hash, hash->Data, CHANNEL_HASH_SIZE);
    ReadFile file;
    // Reading and hashing are done before the mutex is taken, so a slow disk does not hold up
    // other callers. The block stays with the local ReadFile until this method returns, which
    // covers the activation that borrows its bytes.
    status = ReadChannelFile(static_cast<ComponentContext *>(bus->GetOwner()), name, record.Hash, file.Data(),
                             file.Size());
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Failure reading channel file: %!STATUS!", status);
        return status;
    }
    const GENERIC_CHANNEL_FILE_HEADER header = ReadChannelFileHeader(file.Bytes());
    record.ChannelId = header.ChannelId;
    record.StartVersion = header.StartVersion;
    record.EndVersion = header.EndVersion;
    // A file is only ever recorded and read back under its own name.
    WCHAR buffer[CHANNEL_FILE_NAME_CHARS];
    UNICODE_STRING canonical{};
    // WalkChannel rebuilds the name from the record, so a file stored under another name could not
    // be found later. A header with channel 12, start 3 and end 5 requires exactly
    // C-00000012-00000003-00000005.sys; the comparison is case-sensitive.
    if (QV_FAILED(BuildChannelFileName(record.ChannelId, record.StartVersion, record.EndVersion, buffer,
                                       &canonical)) ||
        !RtlEqualUnicodeString(name, &canonical, false)) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Channel file %wZ is not named after its header", name);
        return STATUS_INVALID_PARAMETER;
    }
    ReentrantMutexHolder hold(&m_Mutex);
    // The record is persisted even if the file cannot be activated yet. A later walk that reaches
    // its start version then picks it up from disk.
    status = m_Store.PersistChannelRecord(&record);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Failure persisting channel state: %!STATUS!", status);
        return status;
    }
    LoadedChannel *channel = m_Store.FindLoadedChannel(record.ChannelId);
    if (channel == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Channel ID %08x was not loaded!", record.ChannelId);
        return STATUS_NOT_FOUND;
    }
    // With active version 5, a file from 5 to 8 continues the chain and is activated, and so is a
    // full file from 0 to 9 unless it is a tag file. A file from 7 to 8 leaves a gap, so it is
    // only recorded and the event below reports that the channel is still at 5.
    if (header.StartVersion == channel->Context.ActiveVersion ||
        (header.StartVersion == 0 && header.ContentFormat != TAG_CHANNEL_FORMAT)) {
        return ActivateDownloadedFile(bus, channel, ChannelFileData{header, file.Bytes(), file.Length()});
    }
    status = ProduceChannelVersionRequiredEvent(bus, record.ChannelId, channel->Context.ActiveVersion,
                                                channel->Context.RequestedVersion);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "ProduceChannelVersionRequiredEvent failed: %!STATUS!",
                 status);
    }
    return status;
}

STATUS ChannelProcessor::LoadMoreChannelData(IEventBus *bus, uint32_t channel, const ChannelFileData *newFile,
                                             bool restartFromZero)
{
    uint32_t version = 0;
    STATUS status = ActivateChannelInternal(bus, channel, newFile, restartFromZero, &version);
    // A status of not found from the activation means there was nothing to load and is no error
    // for the caller. The version reached is dropped here; callers who need it use
    // ActivateChannel.
    if (status == STATUS_NOT_FOUND) {
        return STATUS_SUCCESS;
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Couldn't load more chan. %08x data: %!STATUS!", channel,
                 status);
    }
    return status;
}

// The version output is written only once the walk has run. If the channel cannot be retrieved or
// path maintenance fails, it is left untouched.
STATUS ChannelProcessor::ActivateChannelInternal(IEventBus *bus, uint32_t channelId,
                                                 const ChannelFileData *newFile, bool restartFromZero,
                                                 uint32_t *version)
{
    ReentrantMutexHolder hold(&m_Mutex);
    LoadedChannel *channel = nullptr;
    STATUS status = m_Store.RetrieveChannel(channelId, &channel);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "RetrieveChannel for %lu failed:%!STATUS!",
                 static_cast<unsigned long>(channelId), status);
        return status;
    }
    if (newFile != nullptr && newFile->Header.ContentFormat != TAG_CHANNEL_FORMAT) {
        // Done before the walk, which looks records up by start version and so has to see them as
        // this step leaves them.
        status = m_Store.PathMaintenance(channelId, newFile->Header.StartVersion, newFile->Header.EndVersion);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "PathMaintenance failed: %!STATUS!", status);
            return status;
        }
    }
    UNICODE_STRING_LIST keep;
    InitializeListHead(&keep);
    bool cleanUpDue = false;
    // Starts at the active version, so a walk that finds no file reports the version the channel
    // already had.
    uint32_t reached = channel->Context.ActiveVersion;
    status = WalkChannel(bus, channel, newFile, restartFromZero, &reached, &cleanUpDue, &keep);
    *version = reached;
    // Sent even when the walk failed partway or found nothing, with the last version that was
    // processed successfully.
    Notify(bus, channelId, CHANNEL_UP_TO_DATE, nullptr, 0, reached);
    STATUS published =
        ProduceChannelVersionRequiredEvent(bus, channelId, reached, channel->Context.RequestedVersion);
    // Failing to publish is traced only; the caller gets the result of the walk.
    if (QV_FAILED(published)) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "ProduceChannelVersionRequiredEvent failed: %!STATUS!",
                 published);
    }
    // Old files go only after a walk that got through: a file it could not read stays for the next.
    if (QV_SUCCESS(status) && cleanUpDue) {
        STATUS cleaned = CleanUpChannelFiles(channelId, &keep);
        if (QV_FAILED(cleaned)) {
            QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "CleanUpChannelFiles failed: %!STATUS!", cleaned);
        }
    }
    UnicodeStringListFree(&keep);
    return status;
}

// Follows the chain by looking for a record that starts where the last file ended. With active
// version 5 and records 5 to 7 and 7 to 9, it processes both, finds nothing at 9 and succeeds with
// version 9. On failure the version output still holds the last version reached.
STATUS ChannelProcessor::WalkChannel(IEventBus *bus, LoadedChannel *channel, const ChannelFileData *newFile,
                                     bool restartFromZero, uint32_t *version, bool *cleanUpDue,
                                     UNICODE_STRING_LIST *keep)
{
    const uint32_t startedAt = *version;
    bool fallbackUsed = false;
    for (;;) {
        ChannelRecord record{};
        STATUS status = m_Store.GetChannelRecord(channel->ChannelId, *version, &record);
        // If nothing continues from the active version, the walk may start over once from the full
        // file at version 0. The flag is needed besides the version test: with active version 5
        // and a record 0 to 5, the full file leads back to 5, where the lookup misses again and
        // the walk would otherwise repeat forever.
        if (status == STATUS_NOT_FOUND && restartFromZero && *version == startedAt && !fallbackUsed) {
            fallbackUsed = true;
            status = m_Store.GetChannelRecord(channel->ChannelId, 0, &record);
        }
        // The normal end of the chain: no record starts at the version reached.
        if (status == STATUS_NOT_FOUND) {
            return STATUS_SUCCESS;
        }
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Error getting record %08x %08x: %!STATUS!",
                     channel->ChannelId, *version, status);
            return status;
        }
        WCHAR buffer[CHANNEL_FILE_NAME_CHARS];
        UNICODE_STRING name{};
        status =
            BuildChannelFileName(record.ChannelId, record.StartVersion, record.EndVersion, buffer, &name);
        if (QV_FAILED(status)) {
            return status;
        }
        // Declared inside the loop so that a file read from disk is freed at the end of its round,
        // and a long chain holds one such file at a time.
        ReadFile read;
        ChannelFileData file{};
        // The file that just arrived is already in memory and checked, so it is not read again.
        // Only the versions are compared here; the channel id is checked with the rest of the
        // header below.
        if (newFile != nullptr && newFile->Header.StartVersion == record.StartVersion &&
            newFile->Header.EndVersion == record.EndVersion) {
            file = *newFile;
        } else {
            status = ReadChannelFile(static_cast<ComponentContext *>(bus->GetOwner()), &name, record.Hash,
                                     read.Data(), read.Size());
            if (QV_FAILED(status)) {
                QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Couldn't read channel file: %!STATUS!", status);
                return status;
            }
            file = ChannelFileData{ReadChannelFileHeader(read.Bytes()), read.Bytes(), read.Length()};
        }
        const GENERIC_CHANNEL_FILE_HEADER &header = file.Header;
        // Tag channels are not read again from version 0.
        if (fallbackUsed && header.ContentFormat == TAG_CHANNEL_FORMAT) {
            return STATUS_SUCCESS;
        }
        // The header has to agree with the record that led to it, because the next lookup uses the
        // header's end version.
        if (header.ChannelId != record.ChannelId || header.StartVersion != record.StartVersion ||
            header.EndVersion != record.EndVersion) {
            QV_TRACE(
                TRACE_ERROR, FAC_CHANNEL_PROCESSOR,
                "Invalid state channel:%lu-%lu, start:%lu-%lu, end:%lu-%lu",
                static_cast<unsigned long>(header.ChannelId), static_cast<unsigned long>(record.ChannelId),
                static_cast<unsigned long>(header.StartVersion),
                static_cast<unsigned long>(record.StartVersion),
                static_cast<unsigned long>(header.EndVersion), static_cast<unsigned long>(record.EndVersion));
            return STATUS_INVALID_PARAMETER;
        }
        status = ProcessChannelFile(bus, file);
        // On failure the active version stays where it was, so the next walk tries the same file
        // again.
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Couldn't process channel file: %!STATUS!", status);
            return status;
        }
        // Advanced after each file rather than at the end, so files already processed still count
        // if a later one fails.
        channel->Context.ActiveVersion = header.EndVersion;
        *version = header.EndVersion;
        // A file that starts at 0 holds the full content, so older files off the new chain are no
        // longer needed.
        if (header.StartVersion == 0) {
            *cleanUpDue = true;
        }
        // The names collected here are the files that clean-up must spare. If one cannot be added,
        // the walk ends with an error and clean-up is skipped, so it never works from an
        // incomplete list.
        status = UnicodeStringListAdd(keep, &name);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Couldn't add channel file to keep list: %!STATUS!",
                     status);
            return status;
        }
    }
}

STATUS ChannelProcessor::ProcessChannelFile(IEventBus *bus, const ChannelFileData &file)
{
    const GENERIC_CHANNEL_FILE_HEADER &header = file.Header;
    if (header.ContentFormat == TAG_CHANNEL_FORMAT) {
        uint32_t hashType = 0;
        STATUS status = GetTagChannelHashType(header.ChannelId, &hashType);
        if (QV_SUCCESS(status)) {
            // No size is passed along; the bounds of the tag content were checked by
            // PrepareChannelFile when the file was read.
            status = ProduceTagChannelEvents(bus, hashType, file.Data);
        }
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "ProcessTagChannelFile failed: %!STATUS!", status);
            return status;
        }
    } else {
        // Consumers return no status to this method, so a file they cannot use does not stop the
        // walk and the version still advances.
        Notify(bus, header.ChannelId, CHANNEL_FILE_READY, file.Data, file.Size, header.EndVersion);
    }
    return STATUS_SUCCESS;
}

STATUS ChannelProcessor::ProduceChannelVersionRequiredEvent(IEventBus *bus, uint32_t channel, uint32_t active,
                                                            uint32_t requested)
{
    // Without a route for the event, building it would be wasted work, so this counts as success.
    if (bus->IsEventNeeded(EVENT_ID_CHANNEL_VERSION_REQUIRED) != STATUS_QV_EVENT_ROUTED) {
        return STATUS_SUCCESS;
    }
    IPopulateEvent *populate = nullptr;
    STATUS status =
        HostServices::CreateInstance(static_cast<ComponentContext *>(bus->GetOwner()), CLSID_PopulateEvent,
                                     IID_IPopulateEvent, reinterpret_cast<void **>(&populate));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Couldn't create populateEvent: %!STATUS!", status);
        return status;
    }
    // The field list is built from the addresses of the parameters, which therefore have to stay
    // valid until FastPopulate has run.
    const auto fields = EventFields(FIELD_ID_CHANNEL, &channel, FIELD_ID_CHANNEL_VERSION, &active,
                                    FIELD_ID_REQUESTED_CHANNEL_VERSION, &requested);
    IEvent *event = nullptr;
    status = populate->FastPopulate(EVENT_ID_CHANNEL_VERSION_REQUIRED, bus, &event, fields.data());
    populate->Release();
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Couldn't populate event: %!STATUS!", status);
        return status;
    }
    bus->QVThrow(event);
    return STATUS_SUCCESS;
}

STATUS ChannelProcessor::HandleChannelRundown(IEventBus *bus, IEvent *event)
{
    const auto *kindField = FieldOf<uint16_t>(event, FIELD_ID_RUNDOWN_KIND);
    const auto *channelField = FieldOf<uint32_t>(event, FIELD_ID_CHANNEL);
    if (kindField == nullptr || channelField == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Channel rundown field missing.");
        return STATUS_QV_MISSING_EVENT_FIELDS;
    }
    uint16_t kind;
    uint32_t channelId;
    std::memcpy(&kind, kindField, sizeof(kind));
    std::memcpy(&channelId, channelField, sizeof(channelId));
    ReentrantMutexHolder hold(&m_Mutex);
    if (kind == CHANNEL_RUNDOWN_ONE) {
        LoadedChannel *channel = m_Store.FindLoadedChannel(channelId);
        if (channel == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Channel ID %08x not known!", channelId);
            return STATUS_NOT_FOUND;
        }
        // Once the channel is known, a failure to publish is only traced and the rundown still
        // reports success.
        STATUS status = ProduceChannelVersionRequiredEvent(bus, channelId, channel->Context.ActiveVersion,
                                                           channel->Context.RequestedVersion);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR,
                     "ProduceChannelVersionRequiredEvent failed: %!STATUS!", status);
        }
        return STATUS_SUCCESS;
    }
    // A first rundown is answered once. Any full rundown clears the flag too, so a first request
    // that comes after one does nothing, while other kinds list the channels every time.
    if (kind == CHANNEL_RUNDOWN_FIRST && !m_FirstRundown) {
        return STATUS_SUCCESS;
    }
    m_FirstRundown = false;
    STATUS status = m_Store.ForEachLoadedChannel([bus](LoadedChannel *channel) {
        return ProduceChannelVersionRequiredEvent(bus, channel->ChannelId, channel->Context.ActiveVersion,
                                                  channel->Context.RequestedVersion);
    });
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Error running down the known channels: %!STATUS!",
                 status);
    }
    return status;
}

STATUS ChannelProcessor::CleanUpChannelFiles(uint32_t channel, const UNICODE_STRING_LIST *keep)
{
    WCHAR buffer[CHANNEL_PREFIX_CHARS];
    UNICODE_STRING prefix{0, USHORT(sizeof(buffer)), buffer};
    // Channel 12 gives C-00000012-, which is 11 characters and fills the buffer with its
    // terminator. The zero padding and the closing dash keep the prefix from matching files of
    // another channel.
    STATUS status = RtlUnicodeStringPrintf(&prefix, u"C-%08u-", channel);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Could not format channel filename prefix: %!STATUS!",
                 status);
        return status;
    }
    status = CleanUpVeldmarkFiles(&prefix, keep, CHANNEL_FILE_KEEP_SECONDS);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "CleanUpVeldmarkFiles failed: %!STATUS!", status);
    }
    return status;
}

STATUS ChannelProcessor::GetAvailableChannelVersion(uint32_t channel, uint32_t *version)
{
    ReentrantMutexHolder hold(&m_Mutex);
    STATUS status = m_Store.GetAvailableChannelVersion(channel, version);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "GetAvailableChannelVersion for %lu failed:%!STATUS!",
                 static_cast<unsigned long>(channel), status);
    }
    return status;
}

STATUS ChannelProcessor::SetRequestedChannelVersion(uint32_t channel, uint32_t version)
{
    ReentrantMutexHolder hold(&m_Mutex);
    ChannelRecord record{};
    // The record's content is not used; the lookup only brings out store errors. Having no record
    // at version 0 is accepted as long as the channel is loaded.
    STATUS status = m_Store.GetChannelRecord(channel, 0, &record);
    LoadedChannel *loaded = m_Store.FindLoadedChannel(channel);
    if ((QV_FAILED(status) && status != STATUS_NOT_FOUND) || loaded == nullptr) {
        // A channel that is not loaded gives STATUS_NOT_FOUND if the record was missing too, and
        // STATUS_UNSUCCESSFUL if the record was there.
        status = QV_FAILED(status) ? status : STATUS_UNSUCCESSFUL;
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "GetChannelRecord failed: %!STATUS!", status);
        return status;
    }
    // Changes the loaded channel only and publishes nothing; the next version-required event
    // carries the new value.
    loaded->Context.RequestedVersion = version;
    return STATUS_SUCCESS;
}

STATUS ChannelProcessor::GetActiveChannelVersion(uint32_t channel, uint32_t *version)
{
    ReentrantMutexHolder hold(&m_Mutex);
    const LoadedChannel *loaded = m_Store.FindLoadedChannel(channel);
    // An unknown channel is not an error for the caller, who gets version 0 and success as if no
    // file had been activated yet.
    if (loaded == nullptr) {
        QV_TRACE(TRACE_WARNING, FAC_CHANNEL_PROCESSOR, "Error getting channel context, assuming v0");
        *version = 0;
        return STATUS_SUCCESS;
    }
    *version = loaded->Context.ActiveVersion;
    return STATUS_SUCCESS;
}

STATUS ChannelProcessor::ActivateChannel(IEventBus *bus, uint32_t channel, uint32_t *version)
{
    // Works from stored records alone and may fall back to the full file at version 0. A consumer
    // can therefore receive the full content again even when the channel is already at that
    // version.
    return ActivateChannelInternal(bus, channel, nullptr, true, version);
}

STATUS ChannelProcessor::RegisterChannelNotification(uint32_t channel, IChannelFileConsumer *consumer,
                                                     ChannelRegistration **registration)
{
    auto *made = static_cast<ChannelRegistration *>(
        AllocatePool(PagedPool, sizeof(ChannelRegistration), CHANNEL_REGISTRATION_TAG));
    *registration = nullptr;
    if (made == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Couldn't allocate channel notification structure");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *made = ChannelRegistration{channel, consumer, nullptr};
    // The block is the callback's context, so the channel and consumer are filled in before it is
    // registered: NotifyConsumer reads both as soon as a notification comes. On failure the block
    // is freed and the caller's pointer stays null.
    STATUS status = RegisterCallback(CALLBACK_KEY_CHANNEL_FILE, NotifyConsumer, made, &made->Handle);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Couldn't register callback: %!STATUS!", status);
        FreePool(made, CHANNEL_REGISTRATION_TAG);
        return status;
    }
    *registration = made;
    return STATUS_SUCCESS;
}

void ChannelProcessor::UnregisterChannelNotification(ChannelRegistration *registration)
{
    if (registration == nullptr) {
        return;
    }
    // Unregistered before the block is freed, because the callback reads the block as its context.
    UnregisterCallback(registration->Handle);
    FreePool(registration, CHANNEL_REGISTRATION_TAG);
}
