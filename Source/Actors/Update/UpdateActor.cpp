/*
 * Turns a downloaded manifest into one download request per wanted file, and runs the kind's
 * handler when the whole set has arrived. A request's id holds the handle of the current list and
 * the file's position in it, and the completion event brings that id back, so RecordCompletion can
 * find the entry. Each manifest kind has one DownloadState whose list and handle are guarded by
 * its lock; a new manifest replaces the list, and the handle makes late completions of the old one
 * recognizable. Requests are thrown and the handler is run with the lock released. Initialize must
 * come before any event, because it creates the locks.
 */
#include "UpdateActor.h"

#include <cstring>

#include "DownloadEntry.h"
#include "DownloadFiles.h"
#include "HostServices.h"
#include "Manifest.h"
#include "Rtl.h"
#include "StrHelp.h"
#include "Trace.h"
#include "UpdateSwitch.h"

namespace {

// A row's position in the table below is its kind number. It also indexes m_States and becomes the
// high byte of the list handle, so rows and states must stay in step.
struct ManifestKind {
    uint32_t ManifestEventType;
    UpdateKindHandler Handler;
};
constexpr ManifestKind MANIFEST_KINDS[UPDATE_MANIFEST_KINDS] = {
    {EVENT_TYPE_UPDATE_MANIFEST, SensorUpdateDownloaded},
};

bool ReadU32(IEvent *event, uint32_t fieldId, uint32_t *value)
{
    const void *field = event->GetFieldPointer(fieldId);
    if (field != nullptr) {
        std::memcpy(value, field, sizeof(*value));
    }
    return field != nullptr;
}

// The next list handle of a kind: the generation advanced (mod 256) with the kind in the high
// byte, 0 replaced by 1.
uint16_t NextHandle(uint16_t previous, uint32_t kind)
{
    // For kind 0, 1 is followed by 2, and 255 wraps to 0 and so becomes 1. For a kind of 1 the
    // handle 0x01FF would be followed by 0x0100, which is not 0 and stays.
    const uint16_t handle = uint16_t(((previous + 1) & 0xFF) | kind << 8);
    return handle == 0 ? 1 : handle;
}

// Owns one converted string and frees it at the end of the scope, so an early return after the
// second or third conversion leaks nothing. Convert overwrites the pointer without freeing it, so
// use each object for a single conversion.
class Utf16Text {
public:
    ~Utf16Text()
    {
        if (m_Text != nullptr) {
            FreeAllocatedString(m_Text);
        }
    }
    STATUS Convert(const ManifestBytes &bytes)
    {
        return ConvertUTF8ToUnicodeString(&m_Text, reinterpret_cast<const char *>(bytes.Data), bytes.Length);
    }
    PUNICODE_STRING Get() const { return m_Text; }

private:
    PUNICODE_STRING m_Text = nullptr;
};

// Copies no bytes: the buffer points at the manifest's data, which must stay in place until the
// event has been populated.
FieldBuffer BufferOf(const ManifestBytes &bytes)
{
    return FieldBuffer{bytes.Length, bytes.Data};
}

// Converts the three texts first, since they can fail before anything else has been made, then
// fills the whole event in one call and throws it. The download id goes out as
// FIELD_ID_REQUEST_ID, the field from which HandleContentDownloadComplete reads it back.
STATUS ThrowLfoDownloadFromManifestRecord(IEventBus *bus, const ManifestFileRecord &record,
                                          uint32_t downloadId)
{
    Utf16Text server, path, target;
    STATUS status = server.Convert(record.References[MANIFEST_REF_SERVER]);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_AGENT, "Couldn't convert downloadServer: %!STATUS!", status);
        return status;
    }
    if (status = path.Convert(record.References[MANIFEST_REF_PATH]); QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_AGENT, "Couldn't convert downloadPath: %!STATUS!", status);
        return status;
    }
    if (status = target.Convert(record.References[MANIFEST_REF_TARGET]); QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_AGENT, "Couldn't convert targetPath: %!STATUS!", status);
        return status;
    }
    IPopulateEvent *populate = nullptr;
    status =
        HostServices::CreateInstance(static_cast<ComponentContext *>(bus->GetOwner()), CLSID_PopulateEvent,
                                     IID_IPopulateEvent, reinterpret_cast<void **>(&populate));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_AGENT, "Couldn't instantiate IPopulateEvent: %!STATUS!", status);
        return status;
    }
    const FieldBuffer field70 = BufferOf(record.References[MANIFEST_REF_FIELD70]);
    const FieldBuffer sha256 = BufferOf(record.References[MANIFEST_REF_SHA256]);
    const FieldBuffer field68 = BufferOf(record.References[MANIFEST_REF_FIELD68]);
    const FieldBuffer field69 = BufferOf(record.References[MANIFEST_REF_FIELD69]);
    // The list is built from addresses of locals, of the record and of the converted strings; they
    // are all still alive when FastPopulate returns.
    const auto fields =
        EventFields(FIELD_ID_DOWNLOAD_HOST, server.Get(), FIELD_ID_DOWNLOAD_PORT, &record.Port,
                    FIELD_ID_REMOTE_FILE_NAME, path.Get(), FIELD_ID_TARGET_FILE_NAME, target.Get(),
                    FIELD_ID_COMPLETION_EVENT_ID, &record.CompletionEventId, FIELD_ID_UPDATE_DATA_70,
                    &field70, FIELD_ID_EXPECTED_SHA256, &sha256, FIELD_ID_UPDATE_DATA_68, &field68,
                    FIELD_ID_UPDATE_DATA_69, &field69, FIELD_ID_REQUEST_ID, &downloadId);
    IEvent *event = nullptr;
    status = populate->FastPopulate(EVENT_ID_LFO_DOWNLOAD, bus, &event, fields.data());
    // Released before the status is looked at, so success and failure both give it back.
    populate->Release();
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_AGENT, "Could not complete event: %!STATUS!", status);
        return status;
    }
    bus->QVThrow(event);
    return STATUS_SUCCESS;
}

} // namespace

UpdateActor::UpdateActor(ComponentContext *) {}

STATUS UpdateActor::Initialize()
{
    for (DownloadState &state : m_States) {
        QvInitializeRwLock(&state.Lock);
    }
    m_Initialized = true;
    return STATUS_SUCCESS;
}

UpdateActor::~UpdateActor()
{
    // The locks exist only after Initialize, and an object that never got that far has none to
    // destroy.
    if (!m_Initialized) {
        return;
    }
    for (DownloadState &state : m_States) {
        FreeUpdateFileList(state.List);
        QvDestroyRwLock(&state.Lock);
    }
}

STATUS UpdateActor::ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG)
{
    // A type found in the table is a manifest; anything else is taken for a finished content file.
    // The manifest itself names the completion event of each file, so the full id can only be
    // checked later, in RecordCompletion.
    const uint32_t type = event->GetEventId() & 0xFFFF;
    for (uint32_t kind = 0; kind < UPDATE_MANIFEST_KINDS; kind++) {
        if (type == MANIFEST_KINDS[kind].ManifestEventType) {
            STATUS status = HandleManifestDownloadComplete(kind, dispatch->Bus, event);
            if (QV_FAILED(status)) {
                QV_TRACE(TRACE_ERROR, FAC_AGENT, "Couldn't handle manifest event: %!STATUS!", status);
            }
            return status;
        }
    }
    STATUS status = HandleContentDownloadComplete(dispatch->Bus, event);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_AGENT, "Failure handling event %d: %!STATUS!", int(type), status);
    }
    return status;
}

// Reads the manifest, installs a new list under the lock, then throws the requests one by one with
// the lock released. The status returned is that of the read, the allocation or the request that
// failed; a manifest without wanted files still counts as success.
STATUS UpdateActor::HandleManifestDownloadComplete(uint32_t kind, IEventBus *bus, IEvent *event)
{
    const auto *name = static_cast<const UNICODE_STRING *>(event->GetFieldPointer(FIELD_ID_TARGET_FILE_NAME));
    uint32_t eventStatus = 0;
    if (name == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_AGENT, "Event doesn't have TargetFileName field!");
        return STATUS_UNSUCCESSFUL;
    }
    // Length counts bytes, not characters, and so does the limit.
    if (name->Length > UPDATE_MAX_NAME_BYTES) {
        QV_TRACE(TRACE_ERROR, FAC_AGENT, "FileName is too long: %d", int(name->Length));
        return STATUS_UNSUCCESSFUL;
    }
    if (!ReadU32(event, FIELD_ID_DOWNLOAD_STATUS, &eventStatus)) {
        QV_TRACE(TRACE_ERROR, FAC_AGENT, "Event does not have status field!");
        return STATUS_UNSUCCESSFUL;
    }
    if (QV_FAILED(STATUS(eventStatus))) {
        QV_TRACE(TRACE_ERROR, FAC_AGENT, "Error from event status: %!STATUS!", STATUS(eventStatus));
        return STATUS_UNSUCCESSFUL;
    }
    // The name comes from the cloud's request: it must name a file inside the install directory,
    // which the read deletes.
    if (!IsSafeTargetName(name)) {
        QV_TRACE(TRACE_ERROR, FAC_AGENT, "Manifest name is not a name in the install directory: %wZ", name);
        return STATUS_UNSUCCESSFUL;
    }
    Manifest manifest{};
    STATUS status = ReadManifestFromFile(name, 2, &manifest);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_AGENT, "Error reading manifest from file: %!STATUS!", status);
        return status;
    }
    const uint16_t records = ManifestFileCount(manifest);
    uint32_t wanted = 0;
    for (uint32_t n = 0; n < records; n++) {
        // Counted first because the list is allocated for exactly this many files. The two loops
        // below apply the same flag test, so positions agree: if records 0 and 2 of three are
        // wanted, they get positions 0 and 1.
        wanted += (ReadManifestFileRecord(manifest, n).Flags & MANIFEST_FLAG_DOWNLOAD) != 0 ? 1 : 0;
    }
    DownloadState &state = m_States[kind];
    QvAcquireRwLockExclusive(&state.Lock);
    // The old set is given up even when the new manifest wants nothing. Completions still on their
    // way are then refused, because the list is null or the handle has changed.
    FreeUpdateFileList(state.List);
    state.List = nullptr;
    UpdateFileList *list = nullptr;
    if (wanted == 0) {
        QV_TRACE(TRACE_WARNING, FAC_AGENT, "No appropriate files are in this manifest!");
    } else if (list = AllocateUpdateFileList(wanted); list == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_AGENT, "Couldn't allocate DownloadState");
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        state.Handle = NextHandle(state.Handle, kind);
        for (uint32_t n = 0, position = 0; n < records; n++) {
            const ManifestFileRecord record = ReadManifestFileRecord(manifest, n);
            if ((record.Flags & MANIFEST_FLAG_DOWNLOAD) != 0) {
                // The expected event ids are filled in before the first request goes out, since a
                // completion may come back while later requests are still being made.
                list->Files[position++].CompletionEventId = record.CompletionEventId;
            }
        }
        state.List = list;
    }
    // Copied under the lock: the loop needs it for the ids and to notice a newer manifest.
    const uint16_t handle = state.Handle;
    QvReleaseRwLock(&state.Lock);

    // The lock is free while a request is thrown, because the completion handler needs the same
    // lock. Setting list to null is how the body ends the loop.
    for (uint32_t n = 0, position = 0; list != nullptr && n < records; n++) {
        const ManifestFileRecord record = ReadManifestFileRecord(manifest, n);
        if ((record.Flags & MANIFEST_FLAG_DOWNLOAD) == 0) {
            continue;
        }
        // Handle in the upper half, position in the lower: handle 3 and position 2 give
        // 0x00030002. The record count is a 16-bit number, so a position cannot run into the
        // handle.
        STATUS thrown = ThrowLfoDownloadFromManifestRecord(bus, record, uint32_t(handle) << 16 | position);
        QvAcquireRwLockExclusive(&state.Lock);
        // While the lock was free the list may have been replaced, finished or dropped. The handle
        // is compared as well, because a new list can be allocated at the address of a freed one.
        // The local pointer must not be followed before this test has passed.
        if (state.List != list || state.Handle != handle) {
            QV_TRACE(TRACE_WARNING, FAC_AGENT,
                     "A new manifest is being processed before issuing all download requests.  Skipping the "
                     "rest.");
            list = nullptr;
        } else if (QV_FAILED(thrown)) {
            QV_TRACE(TRACE_ERROR, FAC_AGENT, "Couldn't create LFODownload event from record %d: %!STATUS!",
                     int(position), thrown);
            // Without this request the set can never be complete, so the whole list goes.
            // Completions of requests already thrown will find no list and be refused.
            FreeUpdateFileList(state.List);
            state.List = nullptr;
            list = nullptr;
            status = thrown;
        }
        QvReleaseRwLock(&state.Lock);
        position++;
    }
    // The records' references are pointers with lengths, so the manifest is kept until the last
    // request has been made.
    FreeManifest(&manifest);
    return status;
}

STATUS UpdateActor::HandleContentDownloadComplete(IEventBus *bus, IEvent *event)
{
    uint32_t downloadId = 0;
    if (!ReadU32(event, FIELD_ID_REQUEST_ID, &downloadId)) {
        QV_TRACE(TRACE_ERROR, FAC_AGENT, "Couldn't get download id from event");
        return STATUS_UNSUCCESSFUL;
    }
    // The reverse of the packing above: 0x00030002 is kind 0, handle 3, position 2. The kind is
    // the high byte of the handle, which is why a shift by 24 finds it.
    const uint32_t kind = downloadId >> 24;
    // The id comes from an event, so the kind is checked before it is used as an index into
    // m_States.
    if (downloadId >= UPDATE_DOWNLOAD_ID_LIMIT || kind >= UPDATE_MANIFEST_KINDS) {
        return STATUS_UNSUCCESSFUL;
    }
    DownloadState &state = m_States[kind];
    UpdateFileList *complete = nullptr;
    QvAcquireRwLockExclusive(&state.Lock);
    STATUS status = STATUS_SUCCESS;
    // A completion that belongs to a replaced list still carries the old handle: id 0x00030002 is
    // refused once the state's handle is 4.
    if (state.List == nullptr || (downloadId >> 16) != state.Handle) {
        QV_TRACE(TRACE_ERROR, FAC_AGENT, "Got content download complete at unexpected time");
        status = STATUS_UNSUCCESSFUL;
    } else {
        status = RecordCompletion(state, downloadId & 0xFFFF, event, &complete);
    }
    QvReleaseRwLock(&state.Lock);
    // Null while files are still awaited, and also when the completion was refused or the set was
    // dropped; the status tells which.
    if (complete == nullptr) {
        return status;
    }
    // The list has already been taken out of the state, so a new manifest may arrive while the
    // handler runs and cannot free it.
    status = MANIFEST_KINDS[kind].Handler(bus, complete);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_AGENT, "Failure processing DLed manifest contents: %!STATUS!", status);
    }
    // The list belongs to this method from the moment RecordCompletion handed it over, and it is
    // freed whether or not the handler succeeded.
    FreeUpdateFileList(complete);
    return status;
}

// Called with the state's lock held exclusively. Sets complete only when this event finishes the
// last open file, and ownership of the list then passes to the caller. Success can also mean that
// the event was ignored or that the set was dropped.
STATUS UpdateActor::RecordCompletion(DownloadState &state, uint32_t position, IEvent *event,
                                     UpdateFileList **complete)
{
    UpdateFileList *list = state.List;
    uint32_t eventStatus = 0;
    if (!ReadU32(event, FIELD_ID_DOWNLOAD_STATUS, &eventStatus)) {
        QV_TRACE(TRACE_ERROR, FAC_AGENT, "Couldn't get status from event");
        return STATUS_UNSUCCESSFUL;
    }
    // The position is the low half of an id read from the event, so it has to be checked before it
    // indexes the files.
    if (position >= list->Count) {
        QV_TRACE(TRACE_ERROR, FAC_AGENT, "Bad file index: %d / %d", int(position), int(list->Count));
        return STATUS_UNSUCCESSFUL;
    }
    // One failed file ends the whole set. The result is still success, because the event itself
    // was handled.
    if (QV_FAILED(STATUS(eventStatus))) {
        QV_TRACE(TRACE_ERROR, FAC_AGENT, "LFODownload failed in some way, status = %!STATUS!",
                 STATUS(eventStatus));
        FreeUpdateFileList(list);
        state.List = nullptr;
        return STATUS_SUCCESS;
    }
    UpdateFile &file = list->Files[position];
    // A repeated completion must stop here; going on would replace the TargetName already
    // allocated for this file.
    if (file.Done != 0) {
        QV_TRACE(TRACE_WARNING, FAC_AGENT, "Got double completion for file %d / %d, ignoring", int(position),
                 int(list->Count));
        return STATUS_SUCCESS;
    }
    // The whole id is compared, not just the 16 bits used for routing. On a mismatch the file
    // stays open and the right event can still complete it.
    if (event->GetEventId() != file.CompletionEventId) {
        QV_TRACE(TRACE_ERROR, FAC_AGENT, "Bad completion event for file %d / %d, ignoring", int(position),
                 int(list->Count));
        return STATUS_SUCCESS;
    }
    // The name is checked before the file counts as done, so a bad one leaves it waiting.
    const auto *name = static_cast<const UNICODE_STRING *>(event->GetFieldPointer(FIELD_ID_TARGET_FILE_NAME));
    if (name == nullptr || name->Length > UPDATE_MAX_NAME_BYTES) {
        QV_TRACE(TRACE_ERROR, FAC_AGENT, "Bad filename in download completion event");
        return STATUS_UNSUCCESSFUL;
    }
    // Length is in bytes while the allocation counts characters, hence the division: 20 bytes of
    // UTF-16 are 10 characters.
    file.TargetName = AllocateUnicodeString(name->Length / sizeof(WCHAR), PagedPool);
    if (file.TargetName == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_AGENT, "Couldn't allocate filename for DL");
        // Frees the entry that file refers to, so neither file nor list may be used after this.
        FreeUpdateFileList(list);
        state.List = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The list outlives this event, so the name is copied into storage the list owns.
    RtlCopyUnicodeString(file.TargetName, name);
    file.Done = 1;
    // Looks at every file, because completions may arrive in any order. Done is set only after the
    // name is stored, so a list that passes this loop has a name for each file.
    for (uint32_t i = 0; i < list->Count; i++) {
        if (list->Files[i].Done == 0) {
            return STATUS_SUCCESS;
        }
    }
    // Clearing the pointer hands the list over: neither the destructor nor a new manifest can free
    // it now, and a further completion with this handle is refused.
    state.List = nullptr;
    *complete = list;
    return STATUS_SUCCESS;
}
