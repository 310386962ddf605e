/*
 * Turns each event it is handed into one line of text appended to the recording file, with fields
 * separated by tabs. The bus supplies the field list and types, and the type selects which helper
 * prints the value. A process reap event is followed by a second line of resource counts, so
 * growth can be tracked as processes go away. A failed write is traced but does not fail the
 * event.
 */
#include "EventRecorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "EventManifest.h"
#include "ITagSet.h"
#include "ReapProcessEvent.h"
#include "Rtl.h"
#include "Trace.h"
#include "UidSeams.h"

namespace {

// UTF-16 text of the given byte count.
void AppendText(std::string *line, const WCHAR *text, ULONG bytes)
{
    // One 2-byte unit becomes at most three UTF-8 bytes and a 4-byte surrogate pair becomes four,
    // so 3/2 of the input size is enough: 8 bytes of input get 12, plus 4 spare.
    std::string utf8(size_t(bytes) * 3 / 2 + 4, '\0');
    ULONG length = 0;
    if (QV_FAILED(RtlUnicodeToUTF8N(utf8.data(), ULONG(utf8.size()), &length, text, bytes))) {
        line->append("<not UTF-16>");
        return;
    }
    utf8.resize(length);
    // Tabs separate fields and newlines end records, so both are escaped, and the backslash too,
    // to keep the escapes unambiguous. Going byte by byte is sound because no byte of a multi-byte
    // UTF-8 sequence equals an ASCII character.
    for (char c : utf8) {
        switch (c) {
        case '\t':
            line->append("\\t");
            break;
        case '\n':
            line->append("\\n");
            break;
        case '\\':
            line->append("\\\\");
            break;
        default:
            line->push_back(c);
            break;
        }
    }
}

// Writes two digits per byte, high half first, so the byte 0x3F becomes "3f"; a zero length adds
// nothing.
void AppendHex(std::string *line, const void *data, uint32_t length)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    const auto *bytes = static_cast<const uint8_t *>(data);
    for (uint32_t i = 0; i < length; i++) {
        line->push_back(DIGITS[bytes[i] >> 4]);
        line->push_back(DIGITS[bytes[i] & 15]);
    }
}

// Lists the tags separated by commas, such as "5,9". A null collection is treated as already
// exhausted and leaves the value empty.
void AppendTags(std::string *line, ITagCollection *tags)
{
    TagEnumerationContext context{};
    uint32_t length = sizeof(TagValue);
    TagValue tag = 0;
    const char *separator = "";
    for (STATUS status = tags != nullptr ? tags->GetFirstTag(0, &context, &length, &tag)
                                         : STATUS_NO_MORE_ENTRIES;
         QV_SUCCESS(status); status = tags->GetNextTag(&context, &length, &tag)) {
        line->append(separator).append(std::to_string(tag));
        separator = ",";
        // The length is passed by pointer to each call, so it is set back to the full size before
        // the next one.
        length = sizeof(TagValue);
    }
}

void AppendScalar(std::string *line, const void *value, uint32_t size)
{
    // Starting from zero lets a narrow value fill only the low bytes on a little-endian machine:
    // the bytes 2C 01 print as 300. Nothing is sign-extended, so a 4-byte -1 prints as 4294967295.
    uint64_t number = 0;
    if (size == 0 || size > sizeof(number)) {
        line->append("?");
        return;
    }
    std::memcpy(&number, value, size);
    char digits[24];
    std::snprintf(digits, sizeof(digits), "%" PRIu64, number);
    line->append(digits);
}

} // namespace

STATUS EventRecorder::Initialize()
{
    // The model may be null; the recorder still works, and FormatSizes then reports zero records.
    // The destructor releases the reference.
    m_Model = SituationalModel::Find(static_cast<ComponentContext *>(GetOwner()));
    m_File = open(RECORDED_EVENTS_PATH, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (m_File < 0) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Cannot open %s: errno %d", RECORDED_EVENTS_PATH, errno);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

EventRecorder::~EventRecorder()
{
    if (m_File >= 0) {
        close(m_File);
    }
    if (m_Model != nullptr) {
        m_Model->Release();
    }
}

std::string EventRecorder::FormatEvent(IEventBus *bus, IEvent *event)
{
    const uint32_t eventId = event->GetEventId();
    char head[16];
    std::snprintf(head, sizeof(head), "0x%08X", eventId);
    std::string line = head;
    line.push_back('\t');
    const char *name = RecordedEventName(eventId);
    line.append(name != nullptr ? name : "?");
    uint16_t count = 0;
    const EventFieldEntry *fields = nullptr;
    // Without a field list the line ends after the id and name.
    if (QV_FAILED(bus->GetEventTypeData(eventId, &count, &fields))) {
        return line;
    }
    for (uint16_t i = 0; i < count; i++) {
        const uint32_t fieldId = fields[i].FieldId;
        const void *value = event->GetFieldPointer(fieldId);
        uint16_t type = 0;
        // A field with no value in this event, or with no known type, is left out altogether
        // rather than printed empty.
        if (value == nullptr || QV_FAILED(bus->GetFieldTypeByFieldId(fieldId, &type))) {
            continue;
        }
        line.push_back('\t');
        line.append(std::to_string(fieldId));
        line.push_back('=');
        // The exact type values are compared before the flag bits are tested, so a type with its
        // own layout is not caught by a broader flag test. Keep that order when adding types.
        if (type == FIELD_TYPE_TAG_COLLECTION) {
            // The field holds a pointer to the collection, hence the extra dereference.
            AppendTags(&line, *static_cast<ITagCollection *const *>(value));
        } else if (type == FIELD_TYPE_LARGE_STRING) {
            const auto *buffer = static_cast<const FieldBuffer *>(value);
            AppendText(&line, static_cast<const WCHAR *>(buffer->Data), buffer->Length);
        } else if (type & FIELD_TYPE_STRING) {
            const auto *text = static_cast<const UNICODE_STRING *>(value);
            AppendText(&line, text->Buffer, text->Length);
        } else if ((type & FIELD_TYPE_BUFFER) || type == FIELD_TYPE_BUFFER_16) {
            const auto *buffer = static_cast<const FieldBuffer *>(value);
            AppendHex(&line, buffer->Data, buffer->Length);
        } else {
            // A size left at zero by a failed lookup makes AppendScalar print "?".
            uint32_t size = 0;
            bus->GetFieldSizeByFieldId(fieldId, &size);
            AppendScalar(&line, value, size);
        }
    }
    return line;
}

// Builds a line of name=value pairs from the model's records, the id service, the pool counters
// and the process's resident memory. A source that cannot be read either reports zero or, for the
// id service, drops its items.
std::string EventRecorder::FormatSizes()
{
    std::string line = "Sizes";
    auto item = [&line](const char *name, uint64_t value) {
        line.append("\t").append(name).append("=").append(std::to_string(value));
    };
    uint64_t records = 0;
    if (ICollection *processes = m_Model != nullptr ? m_Model->GetCollection(0) : nullptr) {
        IEnumeration *enumeration = nullptr;
        if (QV_SUCCESS(processes->EnumerationOpen(&enumeration))) {
            IRecord *record = nullptr;
            for (STATUS status = enumeration->First(&record); QV_SUCCESS(status);
                 status = enumeration->Next(&record)) {
                // Only the count matters, so each record's reference is given back at once;
                // keeping it would distort the very numbers being reported.
                record->Release();
                records++;
            }
            enumeration->Release();
        }
        processes->Release();
    }
    item("records", records);
    UidServiceSizes uids{};
    if (UidGetServiceSizes(&uids)) {
        item("upids_live", uids.Upids.Live);
        item("upids", uids.Upids.Ids);
        item("utids_live", uids.Utids.Live);
        item("trees", uids.Trees);
        item("limit_deletions", uids.Upids.LimitDeletions + uids.Utids.LimitDeletions);
    }
    for (uint32_t tag : RECORDED_POOL_TAGS) {
        // The tag's lowest byte comes first, so 0x64636261 yields "pool_abcd".
        const char name[] = {
            'p', 'o', 'o', 'l', '_', char(tag), char(tag >> 8), char(tag >> 16), char(tag >> 24), '\0'};
        item(name, uint64_t(PoolTagCounts::OutstandingBytes(tag)));
    }
    long pages = 0;
    if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
        long size = 0;
        // The resident page count is the second number in statm; the first is read only to get
        // past it. A partial read counts as zero pages.
        if (std::fscanf(statm, "%ld %ld", &size, &pages) != 2) {
            pages = 0;
        }
        std::fclose(statm);
    }
    // Pages are converted to kilobytes: 500 pages of 4096 bytes give 2000.
    item("rss_kb", uint64_t(pages) * uint64_t(sysconf(_SC_PAGESIZE)) / 1024);
    return line;
}

// The line is taken by value so the newline can be added here and text and terminator go out in a
// single call; the event id serves only the error trace.
void EventRecorder::WriteLine(std::string line, uint32_t eventId)
{
    line.push_back('\n');
    // One write per line: lines of concurrent throws never interleave in an O_APPEND file.
    if (write(m_File, line.data(), line.size()) != ssize_t(line.size())) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Cannot record event 0x%08X: errno %d", eventId, errno);
    }
}

STATUS EventRecorder::ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG)
{
    const uint32_t eventId = event->GetEventId();
    WriteLine(FormatEvent(dispatch->Bus, event), eventId);
    // The sizes are sampled after the event's own line is written, so they follow it unless
    // another thread's line lands in between.
    if (eventId == EVENT_ID_REAP_PROCESS) {
        WriteLine(FormatSizes(), eventId);
    }
    return STATUS_SUCCESS;
}
