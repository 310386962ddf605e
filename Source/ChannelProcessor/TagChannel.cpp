/*
 * Checks the pointers of a fixed-up tag channel file against the file's bounds and turns its
 * records into events on the bus. CheckTagChannelContent goes from the two roots through lists,
 * records and tag entries down to the tag values and hashes, testing each range before reading it.
 * ProduceTagChannelEvents later follows the same pointers without testing them again, so it must
 * be given only data that passed the check, still in memory at the same address. The hash type
 * found by GetTagChannelHashType selects both the event id and the hash field. Nothing is kept
 * between calls.
 */
#include "TagChannel.h"

#include <cstring>

#include "HostServices.h"
#include "IEvent.h"
#include "ITagSet.h"
#include "Trace.h"

namespace {

struct HashTypeRow {
    uint32_t Channel;
    uint32_t HashType;
};

// Searched from the front by GetTagChannelHashType, so the order of the rows has no meaning while
// each channel appears once. Channel 16 gives 1 (SHA-256) and channel 17 gives 0 (MD5); a channel
// without a row counts as no tag channel.
constexpr HashTypeRow TAG_CHANNEL_HASH_TYPES[] = {{1, 1},  {2, 1}, {3, 1},  {4, 1}, {16, 1},
                                                  {5, 0},  {6, 0}, {17, 0}, {7, 1}, {8, 1},
                                                  {18, 1}, {9, 0}, {10, 0}, {19, 0}};

// The bounds of the file in memory.
class FileRange {
public:
    FileRange(const uint8_t *data, uint32_t size) : m_Base(uintptr_t(data)), m_Limit(uintptr_t(data) + size)
    {}

    // Whether length bytes at pointer lie wholly inside the file.
    bool Holds(const void *pointer, uint64_t length) const
    {
        const uintptr_t at = uintptr_t(pointer);
        // The length is compared with the room left, because at + length could wrap around. The
        // test against m_Limit has to come first, or the subtraction could go below zero. For 100
        // bytes at address 1000, pointer 1090 holds 10 bytes but not 11, and pointer 1100 holds
        // only a length of 0.
        return at >= m_Base && at <= m_Limit && length <= m_Limit - at;
    }

private:
    uintptr_t m_Base;
    uintptr_t m_Limit;
};

template <class T> T ReadAt(const uint8_t *data, uint32_t offset)
{
    // Copied bytewise because the offsets need not be aligned for T: the root at 20 is an 8-byte
    // pointer.
    T value;
    std::memcpy(&value, data + offset, sizeof(value));
    return value;
}

STATUS CheckList(const FileRange &file, const TagChannelList *list, const char *which)
{
    const TagChannelList copy = *list;
    // An empty list may carry any pointer, even null, since it is not followed. The product is
    // formed in 64 bits: 214748365 records of 20 bytes take 4294967300 bytes, which 32 bits would
    // shorten to 4.
    if (copy.Count != 0 && !file.Holds(copy.Records, uint64_t(copy.Count) * sizeof(TagChannelRecord))) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Tag channel %s list: %u records outside the file",
                 which, copy.Count);
        return STATUS_INVALID_PARAMETER;
    }
    for (uint32_t i = 0; i < copy.Count; i++) {
        const TagChannelRecord record = copy.Records[i];
        const ConfigValueEntry *entries = record.Tags.Entries;
        if (record.Tags.Count != 0 &&
            !file.Holds(entries, uint64_t(record.Tags.Count) * sizeof(ConfigValueEntry))) {
            QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Tag channel %s record %u: tags outside the file",
                     which, i);
            return STATUS_INVALID_PARAMETER;
        }
        for (uint16_t tag = 0; tag < record.Tags.Count; tag++) {
            const ConfigValueEntry entry = entries[tag];
            // Tested even for a length of 0, unlike the arrays above: an empty value still needs a
            // pointer between the file's start and its end, so null fails here. The same holds for
            // the record's hash below.
            if (!file.Holds(entry.Value, entry.Length)) {
                QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR,
                         "Tag channel %s record %u: tag %u outside the file", which, i, unsigned(tag));
                return STATUS_INVALID_PARAMETER;
            }
        }
        if (!file.Holds(record.Hash, record.HashLength)) {
            QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Tag channel %s record %u: hash outside the file",
                     which, i);
            return STATUS_INVALID_PARAMETER;
        }
    }
    return STATUS_SUCCESS;
}

uint32_t TagEventId(uint32_t hashType, bool obsolete)
{
    // Any type other than 1 is treated as MD5; the table above yields only 1 and 0.
    if (hashType == 1) {
        return obsolete ? EVENT_ID_SHA256_TAGS_OBSOLETE : EVENT_ID_SHA256_TAGS;
    }
    return obsolete ? EVENT_ID_MD5_TAGS_OBSOLETE : EVENT_ID_MD5_TAGS;
}

// One record's event, thrown on the bus.
STATUS ThrowTagEvent(IEventBus *bus, uint32_t eventId, uint32_t hashField, const TagChannelRecord &record)
{
    auto *context = static_cast<ComponentContext *>(bus->GetOwner());
    ITagSet *set = nullptr;
    STATUS status =
        HostServices::CreateInstance(context, CLSID_TagSet, IID_ITagSet, reinterpret_cast<void **>(&set));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Error creating TagSet: %!STATUS!", status);
        return status;
    }
    ITagCollection *tags = nullptr;
    IPopulateEvent *populate = nullptr;
    // Each step runs only when the one before it succeeded, and every outcome falls through to the
    // releases below, so a failure can't skip them.
    if (status = set->PopulateByConfig(&record.Tags); QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Error populating tags: %!STATUS!", status);
    } else if (status = set->ProduceTagCollection(false, &tags); QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Couldn't produce TagCollection: %!STATUS!", status);
        tags = nullptr;
    } else if (status = HostServices::CreateInstance(context, CLSID_PopulateEvent, IID_IPopulateEvent,
                                                     reinterpret_cast<void **>(&populate));
               QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Couldn't create PopulateEvent: %!STATUS!", status);
        populate = nullptr;
    } else {
        // The fields hold addresses of locals, and the hash data stays inside the channel file, so
        // the locals, the tags and the file must outlive the FastPopulate call.
        const FieldBuffer hash{record.HashLength, record.Hash};
        const auto fields = EventFields(hashField, &hash, FIELD_ID_TAGS, &tags);
        IEvent *event = nullptr;
        status = populate->FastPopulate(eventId, bus, &event, fields.data());
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Couldn't populate event: %!STATUS!", status);
        } else {
            // The event is handed over here and not released afterwards. The returned status
            // covers building the event, not what its receivers made of it.
            bus->QVThrow(event);
        }
    }
    if (populate != nullptr) {
        populate->Release();
    }
    if (tags != nullptr) {
        tags->Release();
    }
    set->Release();
    return status;
}

STATUS ProduceTagEvents(IEventBus *bus, uint32_t hashType, bool obsolete, const TagChannelList *list)
{
    const uint32_t eventId = TagEventId(hashType, obsolete);
    // Asked once per list, before any tag set is built. An event that isn't needed counts as
    // success and its records are left unread.
    if (bus->IsEventNeeded(eventId) != STATUS_QV_EVENT_ROUTED) {
        return STATUS_SUCCESS;
    }
    const TagChannelList copy = *list;
    const uint32_t hashField = hashType == 1 ? FIELD_ID_FILE_SHA256 : FIELD_ID_MD5_HASH;
    for (uint32_t i = 0; i < copy.Count; i++) {
        STATUS status = ThrowTagEvent(bus, eventId, hashField, copy.Records[i]);
        if (QV_FAILED(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

} // namespace

STATUS CheckTagChannelContent(const uint8_t *data, uint32_t size)
{
    const FileRange file(data, size);
    const struct {
        uint32_t Offset;
        const char *Name;
    } roots[] = {{TAG_CHANNEL_CURRENT_OFFSET, "current"}, {TAG_CHANNEL_OBSOLETE_OFFSET, "obsolete"}};
    for (const auto &root : roots) {
        // The caller must supply at least 36 bytes, since the 8-byte root at offset 28 is read
        // before any bound is tested.
        const auto *list = ReadAt<const TagChannelList *>(data, root.Offset);
        if (list == nullptr || !file.Holds(list, sizeof(TagChannelList))) {
            QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Tag channel %s list outside the file", root.Name);
            return STATUS_INVALID_PARAMETER;
        }
        STATUS status = CheckList(file, list, root.Name);
        if (QV_FAILED(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

STATUS GetTagChannelHashType(uint32_t channel, uint32_t *hashType)
{
    for (const HashTypeRow &row : TAG_CHANNEL_HASH_TYPES) {
        if (row.Channel == channel) {
            *hashType = row.HashType;
            return STATUS_SUCCESS;
        }
    }
    QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "GetTagChannelHashType failed for channel: %lu",
             static_cast<unsigned long>(channel));
    return STATUS_UNSUCCESSFUL;
}

STATUS ProduceTagChannelEvents(IEventBus *bus, uint32_t hashType, const uint8_t *data)
{
    // Current records go first. If one fails, the obsolete list is not started, while events
    // already thrown stay thrown.
    STATUS status = ProduceTagEvents(bus, hashType, false,
                                     ReadAt<const TagChannelList *>(data, TAG_CHANNEL_CURRENT_OFFSET));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "ProduceEvents (non-obsolete) failed: %!STATUS!",
                 status);
        return status;
    }
    status = ProduceTagEvents(bus, hashType, true,
                              ReadAt<const TagChannelList *>(data, TAG_CHANNEL_OBSOLETE_OFFSET));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "ProduceEvents (obsolete) failed: %!STATUS!", status);
    }
    return status;
}
