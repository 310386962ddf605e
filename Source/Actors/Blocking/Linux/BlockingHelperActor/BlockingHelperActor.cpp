/*
 * Turns each tags event into one record on one of the module's proc files. ProcessEvent finds the
 * table row for the event's type, checks the hash the row asks for, opens the row's file and
 * writes the hash, then hands the open file to WriteTags for the count and the tags. Whatever goes
 * wrong on the way ends the record early, and the dispatcher still gets STATUS_SUCCESS.
 */
#include "BlockingHelperActor.h"

#include <climits>
#include <cstdint>

#include "ContextMapping.h"
#include "IEvent.h"
#include "ITagSet.h"
#include "QvFile.h"
#include "Trace.h"

namespace {
constexpr uint32_t FIELD_SHA256 = 46;
constexpr uint32_t FIELD_MD5 = 51;
constexpr uint32_t FIELD_TAGS = 337;
constexpr uint32_t SHA256_BYTES = 32;
constexpr uint32_t MD5_BYTES = 16;

// What an event type writes: the hash field (0 for none) and its length, and the file.
struct TagsRecord {
    uint16_t EventType;
    uint32_t HashField;
    uint32_t HashBytes;
    const char *File;
};

// Keyed by the low 16 bits of the event id: 0x308001A2 gives 0x01A2, which is 418, the first row.
constexpr TagsRecord TAGS_RECORDS[] = {
    {418, FIELD_SHA256, SHA256_BYTES, "tags/add_sha256_module_tags"},
    {422, FIELD_MD5, MD5_BYTES, "tags/add_md5_module_tags"},
    {423, FIELD_MD5, MD5_BYTES, "tags/remove_md5_module_tags"},
    {467, FIELD_SHA256, SHA256_BYTES, "tags/remove_sha256_module_tags"},
    {520, 0, 0, "tags/current_system_tags"},
};

const TagsRecord *RecordOf(uint16_t eventType)
{
    for (const TagsRecord &record : TAGS_RECORDS) {
        if (record.EventType == eventType) {
            return &record;
        }
    }
    return nullptr;
}

STATUS WriteWhole(QV_FILE_HANDLE file, const void *data, uint32_t length)
{
    uint32_t written = 0;
    return QvWriteFile(file, data, length, &written);
}

// The tag count, then each tag in a write of its own; stops at the first failure.
void WriteTags(QV_FILE_HANDLE file, ITagCollection *tags)
{
    uint32_t count = 0;
    STATUS status = tags->GetTagCount(&count);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "GetTagCount failed: %!STATUS!", status);
        return;
    }
    // Written for an empty collection too, so its record ends with a count of 0.
    if (QV_FAILED(WriteWhole(file, &count, sizeof(count)))) {
        return;
    }
    TagEnumerationContext context = {};
    TagValue tag = 0;
    uint32_t length = sizeof(tag);
    status = tags->GetFirstTag(0, &context, &length, &tag);
    if (status == STATUS_NO_MORE_ENTRIES || status == STATUS_BUFFER_TOO_SMALL) {
        return;
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Unexpected error from GetFirstTag: %!STATUS!", status);
        return;
    }
    for (;;) {
        if (QV_FAILED(WriteWhole(file, &tag, sizeof(tag)))) {
            return;
        }
        // The length is passed by pointer and the last call may have changed it, so it is set
        // again each time.
        length = sizeof(tag);
        status = tags->GetNextTag(&context, &length, &tag);
        if (status == STATUS_NO_MORE_ENTRIES) {
            return;
        }
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Unexpected error from GetNextTag: %!STATUS!", status);
            return;
        }
    }
}
} // namespace

STATUS BlockingHelperActor::ProcessEvent(DispatchContext *, IEvent *event, ULONG)
{
    const uint32_t eventId = event->GetEventId();
    const TagsRecord *record = RecordOf(uint16_t(eventId & 0xFFFF));
    if (record == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Invalid event type %i to BlockingHelperActor",
                 int(eventId & 0xFFFF));
        return STATUS_SUCCESS;
    }
    const FieldBuffer *hash = nullptr;
    if (record->HashField != 0) {
        // Checked before the file is opened, so a refused event writes nothing: 31 bytes for type
        // 418 end here.
        hash = static_cast<const FieldBuffer *>(event->GetFieldPointer(record->HashField));
        // A record with a hash of the wrong length would name another image, or none.
        if (hash == nullptr || hash->Length != record->HashBytes) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Hash field %u of event type %i is missing or not %u bytes",
                     record->HashField, int(record->EventType), record->HashBytes);
            return STATUS_SUCCESS;
        }
    }
    char path[PATH_MAX];
    if (!ServiceableProcPath(record->File, path, sizeof(path))) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Path of %s too long", record->File);
        return STATUS_SUCCESS;
    }
    QV_FILE_HANDLE file = QV_INVALID_FILE_HANDLE;
    if (QV_FAILED(QvOpenFileAnsi(path, QV_FILE_WRITE, 0, &file))) {
        return STATUS_SUCCESS;
    }
    // The hash is null here only for a row without a hash field (type 520). If the hash write
    // fails, no count or tags follow it.
    if (hash == nullptr || QV_SUCCESS(WriteWhole(file, hash->Data, hash->Length))) {
        // The field holds the address of an interface pointer, hence the two null checks. The hash
        // is already written by now, so without tags the record is the hash alone.
        const auto *tags = static_cast<ITagCollection *const *>(event->GetFieldPointer(FIELD_TAGS));
        if (tags == nullptr || *tags == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Received NULL tags field pointer");
        } else {
            WriteTags(file, *tags);
        }
    }
    // Every path after a successful open comes through here, since WriteTags returns rather than
    // closing the file itself.
    QvCloseFile(file);
    return STATUS_SUCCESS;
}
