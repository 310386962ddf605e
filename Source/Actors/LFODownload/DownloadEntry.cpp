/*
 * Copies a download request event into an entry that owns its strings and buffers, so it does not
 * point into the event. AllocateDownloadEntry checks the required fields before it allocates, then
 * duplicates them one at a time. FreeDownloadEntry releases a finished entry and also one
 * abandoned halfway, which is why the pointers start out null.
 */
#include "DownloadEntry.h"

#include <cstring>

#include "Rtl.h"
#include "StrHelp.h"
#include "Trace.h"

namespace {
constexpr uint32_t DOWNLOAD_ENTRY_TAG = PoolTag("LfEn");

STATUS DuplicateString(const void *field, PUNICODE_STRING *copy)
{
    // Length counts bytes but the allocator takes characters: with a two-byte WCHAR, a Length of
    // 20 asks for 10.
    const auto *source = static_cast<const UNICODE_STRING *>(field);
    *copy = AllocateUnicodeString(source->Length / sizeof(WCHAR), PagedPool);
    if (*copy == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Couldn't allocate duplicate string");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyUnicodeString(*copy, source);
    return STATUS_SUCCESS;
}

STATUS DuplicateBuffer(const void *field, CountedBuffer **copy)
{
    const auto *source = static_cast<const FieldBuffer *>(field);
    *copy = AllocateCountedBuffer(source->Length);
    if (*copy == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Couldn't allocate duplicate buffer");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory((*copy)->Data, source->Data, source->Length);
    return STATUS_SUCCESS;
}

// Copies bytes, so the field needs no particular alignment. When the field is absent the caller's
// value stays as it was preset.
template <class T> bool ReadScalar(IEvent *event, uint32_t fieldId, T *value)
{
    const void *field = event->GetFieldPointer(fieldId);
    if (field != nullptr) {
        std::memcpy(value, field, sizeof(*value));
    }
    return field != nullptr;
}
} // namespace

bool RequestNeedsId(uint32_t eventId)
{
    constexpr uint32_t bits23to27 = 0x1F;
    // For 0x32800209 the shift gives 0x65 and the mask leaves 5, so an id is needed. When the top
    // three of the five bits are all set, only the low two decide: 0x1C needs no id, 0x1D does.
    const uint32_t attributes = eventId >> 23 & bits23to27;
    if ((attributes >> 2) == 0x7) {
        return (attributes & 0x3) != 0;
    }
    return attributes != 0;
}

STATUS AllocateDownloadEntry(IEvent *request, DownloadEntry **entry)
{
    *entry = nullptr;
    const void *host = request->GetFieldPointer(FIELD_ID_DOWNLOAD_HOST);
    const void *remote = request->GetFieldPointer(FIELD_ID_REMOTE_FILE_NAME);
    const void *target = request->GetFieldPointer(FIELD_ID_TARGET_FILE_NAME);
    const void *hash = request->GetFieldPointer(FIELD_ID_EXPECTED_SHA256);
    uint32_t completion = 0;
    if (host == nullptr || remote == nullptr || target == nullptr || hash == nullptr ||
        !ReadScalar(request, FIELD_ID_COMPLETION_EVENT_ID, &completion)) {
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Missing required field");
        return STATUS_INVALID_PARAMETER;
    }
    uint16_t port = 0;
    if (!ReadScalar(request, FIELD_ID_DOWNLOAD_PORT, &port)) {
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Missing DownloadPort field");
        return STATUS_INVALID_PARAMETER;
    }
    uint32_t requestId = 0;
    const uint32_t eventId = request->GetEventId();
    // The read comes first so that an id is kept even where it is optional. If it is absent and
    // not needed, requestId stays 0.
    if (!ReadScalar(request, FIELD_ID_REQUEST_ID, &requestId) && RequestNeedsId(eventId)) {
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Missing Id field");
        return STATUS_INVALID_PARAMETER;
    }
    auto *made =
        static_cast<DownloadEntry *>(AllocatePool(PagedPool, sizeof(DownloadEntry), DOWNLOAD_ENTRY_TAG));
    if (made == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Field allocation failed");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *made =
        DownloadEntry{{}, eventId, completion, nullptr, nullptr, nullptr, nullptr, nullptr, port, requestId};
    InitializeListHead(&made->Link);
    // Every pointer in the entry is null by now, so a failure in one step leaves the later ones
    // null for FreeDownloadEntry.
    STATUS status = DuplicateString(host, &made->Host);
    if (QV_SUCCESS(status)) {
        status = DuplicateString(remote, &made->RemoteName);
    }
    if (QV_SUCCESS(status)) {
        status = DuplicateString(target, &made->TargetName);
    }
    if (QV_SUCCESS(status)) {
        status = DuplicateBuffer(hash, &made->ExpectedHash);
    }
    // This field is optional: without it CloudRequestId stays null and the entry still succeeds.
    // Testing status here keeps an earlier error from being overwritten.
    if (const void *cloudRequest = request->GetFieldPointer(FIELD_ID_CLOUD_REQUEST_ID);
        QV_SUCCESS(status) && cloudRequest != nullptr) {
        status = DuplicateBuffer(cloudRequest, &made->CloudRequestId);
    }
    if (QV_FAILED(status)) {
        FreeDownloadEntry(made);
        return status;
    }
    *entry = made;
    return STATUS_SUCCESS;
}

// Does not unlink the entry, so a caller that has put it on a list must remove it first.
void FreeDownloadEntry(DownloadEntry *entry)
{
    for (PUNICODE_STRING text : {entry->Host, entry->RemoteName, entry->TargetName}) {
        if (text != nullptr) {
            FreeAllocatedString(text);
        }
    }
    FreePool(entry->ExpectedHash, COUNTED_BUFFER_TAG);
    FreePool(entry->CloudRequestId, COUNTED_BUFFER_TAG);
    // Goes last because the pointers freed above are read from the entry itself.
    FreePool(entry, DOWNLOAD_ENTRY_TAG);
}
