#include "EventRecorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "EventManifest.h"
#include "Rtl.h"
#include "Trace.h"

namespace {

// UTF-16 text of the given byte count.
void AppendText(std::string *line, const WCHAR *text, ULONG bytes)
{
    std::string utf8(size_t(bytes) * 3 / 2 + 4, '\0');
    ULONG length = 0;
    if (QV_FAILED(RtlUnicodeToUTF8N(utf8.data(), ULONG(utf8.size()), &length, text, bytes))) {
        line->append("<not UTF-16>");
        return;
    }
    utf8.resize(length);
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

void AppendHex(std::string *line, const void *data, uint32_t length)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    const auto *bytes = static_cast<const uint8_t *>(data);
    for (uint32_t i = 0; i < length; i++) {
        line->push_back(DIGITS[bytes[i] >> 4]);
        line->push_back(DIGITS[bytes[i] & 15]);
    }
}

void AppendScalar(std::string *line, const void *value, uint32_t size)
{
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
    if (QV_FAILED(bus->GetEventTypeData(eventId, &count, &fields))) {
        return line;
    }
    for (uint16_t i = 0; i < count; i++) {
        const uint32_t fieldId = fields[i].FieldId;
        const void *value = event->GetFieldPointer(fieldId);
        uint16_t type = 0;
        if (value == nullptr || QV_FAILED(bus->GetFieldTypeByFieldId(fieldId, &type))) {
            continue;
        }
        line.push_back('\t');
        line.append(std::to_string(fieldId));
        line.push_back('=');
        if (type == FIELD_TYPE_TAG_COLLECTION) {
            line.append("<tags>");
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
            uint32_t size = 0;
            bus->GetFieldSizeByFieldId(fieldId, &size);
            AppendScalar(&line, value, size);
        }
    }
    return line;
}

STATUS EventRecorder::ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG)
{
    std::string line = FormatEvent(dispatch->Bus, event);
    line.push_back('\n');
    // One write per line: lines of concurrent throws never interleave in an O_APPEND file.
    if (write(m_File, line.data(), line.size()) != ssize_t(line.size())) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Cannot record event 0x%08X: errno %d", event->GetEventId(), errno);
    }
    return STATUS_SUCCESS;
}
