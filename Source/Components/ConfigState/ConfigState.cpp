/*
 * Collects small pieces of agent state from events and reports them as one text when that text
 * changes. ProcessEvent passes an event to HandleEvent, which turns its fields into a string and
 * stores it through UpdateConfigState in a table chosen by type and indexed by id. After a handled
 * event UpdateCloud has BuildText join the stored values, compares a checksum with the previous
 * one and throws a report event on the bus. The lock guards the tables, so Initialize has to run
 * before the first event.
 */
#include "ConfigState.h"

#include <cinttypes>
#include <cstring>
#include <murmurhash.h>

#include "FormatToBuffer.h"
#include "HostServices.h"
#include "ITagSet.h"
#include "Pool.h"
#include "Rtl.h"
#include "Trace.h"

namespace {

constexpr uint32_t CONFIG_STATE_POOL_TAG = PoolTag("QvCs");

// Room a record needs besides its value: two numbers of at most 8 hex digits, two commas, the
// separator and a spare byte.
constexpr uint32_t RECORD_OVERHEAD = 19;
// A tag as the tags value carries it: up to 16 hex digits and a comma.
constexpr uint32_t TAG_TEXT_SIZE = 17;

// Leaves the entry empty, so it can be called on an entry that never had a buffer or was already
// freed. The buffer must come from this file's pool tag.
void FreeEntry(ANSI_STRING *entry)
{
    if (entry->Buffer != nullptr) {
        FreePool(entry->Buffer, CONFIG_STATE_POOL_TAG);
    }
    *entry = {};
}

// A 32-bit number as "%x" into an 8-bit string the caller frees with FreePool.
STATUS FormatNumber(uint32_t value, ANSI_STRING *text)
{
    // Eight hex digits and the terminator: 0xFFFFFFFF becomes "ffffffff" and fills it exactly.
    char digits[9];
    ULONG length = 0;
    STATUS status = FormatToBuffer(&length, digits, sizeof(digits), "%x", value);
    // A length that reaches the buffer size means the text did not fit, which is treated as an
    // error even if the formatter reported success.
    if (QV_FAILED(status) || length >= sizeof(digits)) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIG_STATE, "QvSnprintf failed");
        return QV_FAILED(status) ? status : STATUS_BUFFER_OVERFLOW;
    }
    text->Buffer = static_cast<char *>(AllocatePool(PagedPool, length + 1, CONFIG_STATE_POOL_TAG));
    if (text->Buffer == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIG_STATE, "PoolAlloc failed");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The extra byte copies the terminator, which Length leaves out and MaximumLength counts.
    std::memcpy(text->Buffer, digits, length + 1);
    text->Length = USHORT(length);
    text->MaximumLength = USHORT(length + 1);
    return STATUS_SUCCESS;
}

// Every tag of the collection as "%lx," with the last comma removed; an empty set is "".
STATUS FormatTags(ITagCollection *tags, ANSI_STRING *text)
{
    uint32_t count = 0;
    STATUS status = tags->GetTagCount(&count);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIG_STATE, "Failed to get tag count: %!STATUS!", status);
        return status;
    }
    // Worked out in 64 bits so a large count cannot wrap. Three tags need 3 * 17 + 1 = 52 bytes.
    // The string's lengths are 16 bits wide, so 3854 tags (65519 bytes) still fit and 3855 (65536
    // bytes) are refused.
    const uint64_t size = uint64_t(count) * TAG_TEXT_SIZE + 1;
    if (size > UINT16_MAX) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIG_STATE, "QvSnprintf failed");
        return STATUS_BUFFER_OVERFLOW;
    }
    text->Buffer = static_cast<char *>(AllocatePool(PagedPool, size_t(size), CONFIG_STATE_POOL_TAG));
    if (text->Buffer == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIG_STATE, "PoolAlloc failed");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    text->MaximumLength = USHORT(size);
    text->Length = 0;
    text->Buffer[0] = '\0';

    TagEnumerationContext context = {};
    TagValue tag = 0;
    uint32_t length = sizeof(tag);
    status = tags->GetFirstTag(0, &context, &length, &tag);
    bool first = true;
    while (QV_SUCCESS(status)) {
        ULONG written = 0;
        // The space left, terminator included. The buffer was sized from an earlier count, so if
        // the enumeration yields more tags than that, the check below ends in an overflow status
        // and not in a write past the end.
        const size_t room = text->MaximumLength - text->Length;
        STATUS formatted = FormatToBuffer(&written, text->Buffer + text->Length, room, "%" PRIx64 ",", tag);
        if (QV_FAILED(formatted) || written >= room) {
            QV_TRACE(TRACE_ERROR, FAC_CONFIG_STATE, "QvSnprintf failed");
            FreeEntry(text);
            return QV_FAILED(formatted) ? formatted : STATUS_BUFFER_OVERFLOW;
        }
        text->Length = USHORT(text->Length + written);
        first = false;
        // The length is passed by address, so it is set again before the next call.
        length = sizeof(tag);
        status = tags->GetNextTag(&context, &length, &tag);
    }
    // The loop ends on any failure status, and this one is the normal end. Anything else is an
    // error, and the partial text is freed so that the caller gets no half-built list.
    if (status != STATUS_NO_MORE_ENTRIES) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIG_STATE,
                 first ? "Unexpected error from GetFirstTag: %!STATUS!"
                       : "Unexpected error from GetNextTag: %!STATUS!",
                 status);
        FreeEntry(text);
        return status;
    }
    if (text->Length > 0) {
        // Each tag was written with a trailing comma, so tags 0x1a and 0x2b give "1a,2b," and
        // become "1a,2b" here. An empty set has no comma to remove.
        text->Buffer[--text->Length] = '\0';
    }
    return STATUS_SUCCESS;
}

} // namespace

ConfigState::ConfigState(ComponentContext *owner) : ObjectBase(owner) {}

STATUS ConfigState::Initialize()
{
    QvInitializeRwLock(&m_Lock);
    // Tells the destructor that the lock exists, as an object whose Initialize never ran must not
    // destroy it.
    m_LockReady = true;
    return STATUS_SUCCESS;
}

ConfigState::~ConfigState()
{
    // The strings go first, because the array that holds their pointers is freed right after them.
    for (Table &table : m_Tables) {
        for (uint32_t id = 0; id < table.Count; id++) {
            FreeEntry(&table.Entries[id]);
        }
        if (table.Entries != nullptr) {
            FreePool(table.Entries, CONFIG_STATE_POOL_TAG);
        }
    }
    if (m_LockReady) {
        QvDestroyRwLock(&m_Lock);
    }
}

// Stores a private copy of the value, so the caller keeps ownership of its own string. A null or
// empty value clears the entry, and BuildText then leaves it out.
STATUS ConfigState::UpdateConfigState(uint32_t type, uint32_t id, PCANSI_STRING value)
{
    if (type >= CONFIG_STATE_TYPE_COUNT) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIG_STATE, "ConfigType is too large %d", int(type));
        return STATUS_INVALID_PARAMETER;
    }
    // The largest id itself is accepted. The limit also bounds how far one event can make a table
    // grow.
    if (id > CONFIG_STATE_MAX_ID) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIG_STATE, "Id is too large %d", int(id));
        return STATUS_INVALID_PARAMETER;
    }
    QvAcquireRwLockExclusive(&m_Lock);
    Table &table = m_Tables[type];
    // Tables grow to fit the highest id seen. With two entries and id 5, six are allocated: 0 and
    // 1 are carried over and 2 to 5 start empty.
    if (id >= table.Count) {
        const uint32_t count = id + 1;
        auto *entries = static_cast<ANSI_STRING *>(
            AllocatePool(PagedPool, count * sizeof(ANSI_STRING), CONFIG_STATE_POOL_TAG));
        if (entries == nullptr) {
            QvReleaseRwLock(&m_Lock);
            QV_TRACE(TRACE_ERROR, FAC_CONFIG_STATE, "Failed new version table");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        for (uint32_t i = 0; i < count; i++) {
            // Copies the string headers and not the text, so the buffers now belong to the new
            // array. That is why the old array is freed below without freeing its entries.
            entries[i] = i < table.Count ? table.Entries[i] : ANSI_STRING{};
        }
        if (table.Entries != nullptr) {
            FreePool(table.Entries, CONFIG_STATE_POOL_TAG);
        }
        table.Entries = entries;
        table.Count = count;
    }
    ANSI_STRING copy = {};
    if (value != nullptr && value->Length > 0) {
        copy.Buffer = static_cast<char *>(AllocatePool(PagedPool, value->Length + 1u, CONFIG_STATE_POOL_TAG));
        // The old value is still in place here, so a failed allocation loses nothing. A table that
        // has just grown stays grown, with empty entries.
        if (copy.Buffer == nullptr) {
            QvReleaseRwLock(&m_Lock);
            QV_TRACE(TRACE_ERROR, FAC_CONFIG_STATE, "PoolAlloc failed");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        std::memcpy(copy.Buffer, value->Buffer, value->Length);
        // BuildText prints the value with %s, so the terminator is required even though Length
        // does not count it.
        copy.Buffer[value->Length] = '\0';
        copy.Length = value->Length;
        copy.MaximumLength = USHORT(value->Length + 1);
    }
    // Done after the copy has succeeded, so the entry holds either the old value or the complete
    // new one.
    FreeEntry(&table.Entries[id]);
    table.Entries[id] = copy;
    QvReleaseRwLock(&m_Lock);
    return STATUS_SUCCESS;
}

// Each supported event picks a table and a value. The id stays 0 except for channel versions,
// where the channel number is the id, so the other tables hold a single entry that is replaced
// each time.
STATUS ConfigState::HandleEvent(uint32_t eventId, IEvent *event)
{
    uint32_t type = 0;
    uint32_t id = 0;
    ANSI_STRING value = {};
    STATUS status = STATUS_SUCCESS;
    switch (eventId) {
    case EVENT_ID_CONFIGURATION_LOADED: {
        // Set before the name is looked at, so reporting is enabled even if this event turns out
        // to have no name.
        m_Loaded = true;
        const auto *name =
            static_cast<const UNICODE_STRING *>(event->GetFieldPointer(FIELD_ID_CONFIGURATION_NAME));
        if (name == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_CONFIG_STATE, "Bad Fields in event %x", eventId);
            return STATUS_NOT_FOUND;
        }
        ANSI_STRING converted = {};
        // The conversion allocates its own buffer, which has to go back through RtlFreeAnsiString.
        // This case therefore stores the value and returns by itself instead of using the shared
        // ending, which frees with FreeEntry.
        status = RtlUnicodeStringToAnsiString(&converted, name, true);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_CONFIG_STATE, "UnicodeToAnsi failed: %!STATUS!", status);
            return status;
        }
        type = CONFIG_STATE_CONFIGURATION;
        status = UpdateConfigState(type, id, &converted);
        RtlFreeAnsiString(&converted);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_CONFIG_STATE, "Could not update state: %!STATUS!", status);
        }
        return status;
    }
    case EVENT_ID_CHANNEL_VERSION_REQUIRED: {
        const void *channel = event->GetFieldPointer(FIELD_ID_CHANNEL);
        const void *version = event->GetFieldPointer(FIELD_ID_CHANNEL_VERSION);
        if (channel == nullptr || version == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_CONFIG_STATE, "Bad Fields in event %x", eventId);
            return STATUS_NOT_FOUND;
        }
        uint32_t number = 0;
        // Copied as bytes, which makes no assumption about the alignment of the field data.
        std::memcpy(&id, channel, sizeof(id));
        std::memcpy(&number, version, sizeof(number));
        type = CONFIG_STATE_CHANNEL_VERSIONS;
        status = FormatNumber(number, &value);
        break;
    }
    case EVENT_ID_CURRENT_SYSTEM_TAGS: {
        const auto *tags = static_cast<ITagCollection *const *>(event->GetFieldPointer(FIELD_ID_SYSTEM_TAGS));
        // The field holds a pointer to the collection, so both the field and the pointer stored in
        // it can be null.
        if (tags == nullptr || *tags == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_CONFIG_STATE, "Received NULL tags field pointer");
            return STATUS_NOT_FOUND;
        }
        type = CONFIG_STATE_SYSTEM_TAGS;
        status = FormatTags(*tags, &value);
        break;
    }
    case EVENT_ID_UNINSTALL_TOKEN_INFO: {
        const void *info = event->GetFieldPointer(FIELD_ID_UNINSTALL_TOKEN_INFO);
        if (info == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_CONFIG_STATE, "Bad Fields in event %x", eventId);
            return STATUS_NOT_FOUND;
        }
        uint32_t number = 0;
        std::memcpy(&number, info, sizeof(number));
        type = CONFIG_STATE_UNINSTALL_TOKEN;
        status = FormatNumber(number, &value);
        break;
    }
    default:
        return STATUS_NOT_SUPPORTED;
    }
    // Nothing needs freeing here, as FormatNumber and FormatTags leave no buffer behind when they
    // fail.
    if (QV_FAILED(status)) {
        return status;
    }
    status = UpdateConfigState(type, id, &value);
    // The table took its own copy, so the formatted text is released whether or not the update
    // worked.
    FreeEntry(&value);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIG_STATE, "Could not update state: %!STATUS!", status);
    }
    return status;
}

STATUS ConfigState::ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG)
{
    const uint32_t eventId = event->GetEventId();
    STATUS status = HandleEvent(eventId, event);
    if (QV_SUCCESS(status)) {
        // Runs after any handled event, even if the stored value is the same as before.
        // UpdateCloud decides whether there is something to report.
        UpdateCloud(dispatch->Bus);
    }
    // An event this component does not know is no error for the dispatcher, so that status becomes
    // success. Real failures are passed on.
    return status == STATUS_NOT_SUPPORTED ? STATUS_SUCCESS : status;
}

// Joins the non-empty values as type, id and value in hex, hex and text, with '|' after each
// record. Type 1, id 0x1f and value "2a" give "1,1f,2a|". On success the caller frees the text
// with FreeEntry.
STATUS ConfigState::BuildText(ANSI_STRING *text)
{
    *text = {};
    // Held from the sizing pass to the end of the writing pass, so no value can grow between being
    // measured and being written.
    QvAcquireRwLockShared(&m_Lock);
    // Starts at one for the terminator, so a state without values still yields a valid empty
    // string. A single two-character value makes it 1 + 2 + 19 = 22.
    uint64_t size = 1;
    for (const Table &table : m_Tables) {
        for (uint32_t id = 0; id < table.Count; id++) {
            if (table.Entries[id].Length > 0) {
                size += table.Entries[id].Length + RECORD_OVERHEAD;
            }
        }
    }
    STATUS status = STATUS_SUCCESS;
    // The string's lengths are 16 bits wide, so a larger size could not be recorded in them.
    if (size > UINT16_MAX) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIG_STATE, "PoolAlloc failed");
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        text->Buffer = static_cast<char *>(AllocatePool(PagedPool, size_t(size), CONFIG_STATE_POOL_TAG));
        if (text->Buffer == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_CONFIG_STATE, "PoolAlloc failed");
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            text->MaximumLength = USHORT(size);
            text->Buffer[0] = '\0';
        }
    }
    // Both loop conditions test the status, so the first record that fails to format ends the
    // whole pass.
    for (uint32_t type = 0; QV_SUCCESS(status) && type < CONFIG_STATE_TYPE_COUNT; type++) {
        const Table &table = m_Tables[type];
        for (uint32_t id = 0; QV_SUCCESS(status) && id < table.Count; id++) {
            const ANSI_STRING &value = table.Entries[id];
            if (value.Length == 0) {
                continue;
            }
            // The separator inside a value would split the record in two for a reader. Such a
            // record is left out and the rest still go in, while the space counted for it stays
            // unused.
            if (std::memchr(value.Buffer, '|', value.Length) != nullptr) {
                QV_TRACE(TRACE_ERROR, FAC_CONFIG_STATE,
                         "Record %x %x %s contains CSV line separator char, skipping", type, id,
                         value.Buffer);
                continue;
            }
            ULONG written = 0;
            const size_t room = text->MaximumLength - text->Length;
            status = FormatToBuffer(&written, text->Buffer + text->Length, room, "%x%c%x%c%s%c", type, ',',
                                    id, ',', value.Buffer, '|');
            if (QV_SUCCESS(status) && written >= room) {
                status = STATUS_BUFFER_OVERFLOW;
            }
            if (QV_FAILED(status)) {
                QV_TRACE(TRACE_ERROR, FAC_CONFIG_STATE, "QvSnprintf failed");
                QV_TRACE(TRACE_ERROR, FAC_CONFIG_STATE, "AddCsvItem failed %!STATUS!", status);
            } else {
                text->Length = USHORT(text->Length + written);
            }
        }
    }
    QvReleaseRwLock(&m_Lock);
    // Drops the partial text, so a caller that sees a failure has nothing to free.
    if (QV_FAILED(status)) {
        FreeEntry(text);
    }
    return status;
}

void ConfigState::UpdateCloud(IEventBus *bus)
{
    ANSI_STRING text = {};
    if (QV_FAILED(BuildText(&text))) {
        return;
    }
    UNICODE_STRING wide = {};
    STATUS status = RtlAnsiStringToUnicodeString(&wide, &text, true);
    // Not needed once the wide copy has been attempted, and freeing it here covers the failure
    // path as well.
    FreeEntry(&text);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIG_STATE, "AnsiToUnicode failed: %!STATUS!", status);
        return;
    }
    uint32_t checksum = 0;
    // Length of a UNICODE_STRING is in bytes, which is what the hash expects, so the whole text is
    // covered without its terminator.
    lmmh_x86_32(wide.Buffer, wide.Length, 0, &checksum);
    const bool changed = checksum != m_Checksum;
    // Saved even while no configuration is loaded. Tags that arrive early change the checksum
    // without a report, and their text goes out with a later change once m_Loaded is set.
    m_Checksum = checksum;
    if (changed && m_Loaded) {
        IPopulateEvent *populate = nullptr;
        status = HostServices::CreateInstance(static_cast<ComponentContext *>(bus->GetOwner()),
                                              CLSID_PopulateEvent, IID_IPopulateEvent,
                                              reinterpret_cast<void **>(&populate));
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_CONFIG_STATE, "Could not create populateEvent: %!STATUS!", status);
        } else {
            // The fields refer to the checksum and the wide string by address, so both must stay
            // alive until the event has been populated. The string is freed at the very end for
            // that reason.
            const auto fields =
                EventFields(FIELD_ID_CONFIG_STATE_CHECKSUM, &checksum, FIELD_ID_CONFIG_STATE_TEXT, &wide);
            IEvent *report = nullptr;
            status = populate->FastPopulate(EVENT_ID_CONFIG_STATE, bus, &report, fields.data());
            if (QV_FAILED(status)) {
                QV_TRACE(TRACE_ERROR, FAC_CONFIG_STATE, "Could not FastPopulate: %!STATUS!", status);
            } else {
                bus->QVThrow(report);
            }
            // The populate object was made for this one report and is released whether or not the
            // event could be filled.
            populate->Release();
        }
    }
    RtlFreeUnicodeString(&wide);
}
