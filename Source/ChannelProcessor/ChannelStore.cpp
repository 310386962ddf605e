/*
 * Keeps, per channel, the version ranges of its stored files with their hashes, both in a
 * persistent store and in lists in memory. A channel is loaded from storage on first use and then
 * served from memory, so each change has to reach both copies. From the sorted list the code
 * derives a path, a run of ranges without a gap, and lookups answer from that path alone. Changes
 * go to storage first, then to the list, and then the path is computed again. Nothing here takes a
 * lock, so callers must serialize their calls.
 */
#include "ChannelStore.h"

#include <cstring>

#include "RegistryProvider.h"
#include "Rtl.h"
#include "StmCalls.h"
#include "TextFormat.h"
#include "Trace.h"

namespace {
// The store of the channel records: {36903B4A-6F88-46C6-A6F6-3A0DE10F42B9}.
constexpr GUID CHANNEL_STORE_GUID = {
    0x36903B4A, 0x6F88, 0x46C6, {0xA6, 0xF6, 0x3A, 0x0D, 0xE1, 0x0F, 0x42, 0xB9}};

// These three attributes make up a stored record. The channel id is not among them, as the
// collection stands for it. Renaming one would make existing records fail to read, and
// CleanCorruptRecords deletes records that fail to read.
const UNICODE_STRING START_ATTRIBUTE = RtlConstantString(u"start");
const UNICODE_STRING END_ATTRIBUTE = RtlConstantString(u"end");
const UNICODE_STRING HASH_ATTRIBUTE = RtlConstantString(u"hash");

// "{ssssssss-eeeeeeee}" and a terminator.
constexpr size_t RECORD_NAME_CHARS = 20;

// A channel's collection: its id in the first four bytes (little-endian), the rest zero.
GUID CollectionGuid(uint32_t channel)
{
    GUID guid{};
    // The bytes are set one by one, so the id's layout does not depend on the machine's byte
    // order. Channel 517 (0x205) gives 05 02 00 00 followed by twelve zero bytes.
    uint8_t bytes[sizeof(GUID)] = {uint8_t(channel), uint8_t(channel >> 8), uint8_t(channel >> 16),
                                   uint8_t(channel >> 24)};
    std::memcpy(&guid, bytes, sizeof(guid));
    return guid;
}

// The cast holds only while the list link is the first member of StoredChannelRecord. The casts to
// LoadedChannel further down need the same of its Link.
StoredChannelRecord *RecordOf(LIST_ENTRY *link)
{
    return reinterpret_cast<StoredChannelRecord *>(link);
}

// Reads one attribute of exactly the expected length; another length marks the record corrupt.
STATUS ReadExact(const STM_CALLBACKS *stm, STM_HANDLE record, PCUNICODE_STRING name, void *value,
                 uint32_t length)
{
    // The value length starts at 0 and is compared after the call, so an attribute that is shorter
    // than expected, or was not filled in at all, is not taken for a value. A failure of the call
    // itself is passed on unchanged.
    RecordDescriptorEntry entry{value, length, 0, STATUS_SUCCESS};
    STATUS status = stm->ReadAttribute(record, name, &entry);
    if (QV_SUCCESS(status) && (QV_FAILED(entry.Status) || entry.ValueLength != length)) {
        status = STATUS_FILE_CORRUPT_ERROR;
    }
    return status;
}
} // namespace

LoadedChannel::LoadedChannel(uint32_t channel) : ChannelId(channel)
{
    InitializeListHead(&Link);
    InitializeListHead(&Records);
}

// The channel owns its records, so deleting a channel, also one only half loaded, frees them too.
LoadedChannel::~LoadedChannel()
{
    while (!IsListEmpty(&Records)) {
        delete RecordOf(RemoveHeadList(&Records));
    }
}

// Keeps the list sorted by start version, then by end version, which ComputeChannelPath depends
// on. The list takes ownership of the record. A record with the same range is deleted and
// replaced, so a range occurs once and a newer hash wins; pointers to the old record become
// invalid. The caller has to compute the path again afterwards.
void InsertChannelRecord(LoadedChannel *channel, StoredChannelRecord *record)
{
    LIST_ENTRY *link = channel->Records.Flink;
    for (; link != &channel->Records; link = link->Flink) {
        const ChannelRecord &other = RecordOf(link)->Record;
        if (other.StartVersion == record->Record.StartVersion &&
            other.EndVersion == record->Record.EndVersion) {
            LIST_ENTRY *replaced = link;
            // Step on before unlinking: the successor is the place where the new record goes in.
            // If there is none, link is the list head and the insertion appends.
            link = link->Flink;
            RemoveEntryList(replaced);
            delete RecordOf(replaced);
            break;
        }
        if (other.StartVersion > record->Record.StartVersion ||
            (other.StartVersion == record->Record.StartVersion &&
             other.EndVersion > record->Record.EndVersion)) {
            break;
        }
    }
    // In front of link.
    InsertTailList(link, &record->Link);
}

// Makes one pass over the sorted list, extending the path with each record that reaches further
// than its current end. With 0-5, 0-8, 5-9 and 12-15, 0-5 is taken first, 0-8 replaces it, 5-9
// extends the end to 9, and 12-15 ends the walk because 9 to 12 is not covered. Ranges on the path
// may overlap, as 0-8 and 5-9 do. An empty list leaves HasPath false.
void ComputeChannelPath(LoadedChannel *channel)
{
    channel->HasPath = false;
    channel->PathStart = channel->PathEnd = 0;
    StoredChannelRecord *last = nullptr;
    for (LIST_ENTRY *link = channel->Records.Flink; link != &channel->Records; link = link->Flink) {
        // Flags are cleared in a pass of their own because the main loop can stop at a gap, and
        // records behind it would keep flags from an earlier computation.
        RecordOf(link)->OnPath = false;
    }
    for (LIST_ENTRY *link = channel->Records.Flink; link != &channel->Records; link = link->Flink) {
        StoredChannelRecord *record = RecordOf(link);
        const ChannelRecord &range = record->Record;
        if (last == nullptr) {
            channel->HasPath = true;
            channel->PathStart = range.StartVersion;
        } else if (range.EndVersion <= channel->PathEnd) {
            continue;
        } else if (range.StartVersion == last->Record.StartVersion) {
            // Same start but a later end: the longer range covers all of the previous one, so
            // taking that one off the path opens no gap.
            last->OnPath = false;
        } else if (range.StartVersion > channel->PathEnd) {
            // The list is sorted by start, so no later record can close this gap either.
            break;
        }
        record->OnPath = true;
        channel->PathEnd = range.EndVersion;
        last = record;
    }
}

ChannelStore::ChannelStore() : m_Stm(GetRegistryProvider())
{
    InitializeListHead(&m_Channels);
}

ChannelStore::~ChannelStore()
{
    while (!IsListEmpty(&m_Channels)) {
        delete reinterpret_cast<LoadedChannel *>(RemoveHeadList(&m_Channels));
    }
}

// On success the caller owns the collection handle and must hand it to CloseCollection, also when
// its own work on the collection fails.
STATUS ChannelStore::OpenCollection(uint32_t channel, STM_HANDLE *collection)
{
    uint8_t created = 0;
    STM_HANDLE store = nullptr;
    STATUS status = m_Stm->OpenStore(&CHANNEL_STORE_GUID, &created, &store);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "OpenStore failed:%!STATUS!", status);
        return status;
    }
    const GUID guid = CollectionGuid(channel);
    status = StmOpenCollection(m_Stm, store, 0, &guid, collection);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "OpenCollection failed:%!STATUS!", status);
    }
    return status;
}

// Closing the collection writes the store to disk.
void ChannelStore::CloseCollection(STM_HANDLE collection)
{
    // A failure is only logged; callers go on with the status of the work they did before closing.
    STATUS status = m_Stm->CloseCollection(collection);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "CloseCollection failed:%!STATUS!", status);
    }
}

// Fills the versions and the hash but not ChannelId, which the caller has to set if it needs it.
// After a failure the output may be partly filled.
STATUS ChannelStore::ReadRecord(STM_HANDLE record, ChannelRecord *out)
{
    STATUS status = ReadExact(m_Stm, record, &START_ATTRIBUTE, &out->StartVersion, sizeof(out->StartVersion));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "ReadAttribute start failed:%!STATUS!", status);
        return status;
    }
    status = ReadExact(m_Stm, record, &END_ATTRIBUTE, &out->EndVersion, sizeof(out->EndVersion));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "ReadAttribute end failed:%!STATUS!", status);
        return status;
    }
    status = ReadExact(m_Stm, record, &HASH_ATTRIBUTE, out->Hash, sizeof(out->Hash));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "ReadAttribute hash failed:%!STATUS!", status);
    }
    return status;
}

STATUS ChannelStore::WriteRecord(STM_HANDLE collection, const ChannelRecord *record)
{
    WCHAR buffer[RECORD_NAME_CHARS];
    // UNICODE_STRING lengths count bytes, hence sizeof: 20 characters of two bytes give 40. The
    // name is derived from the range alone, so the same range in a channel yields the same name.
    UNICODE_STRING name{0, USHORT(sizeof(buffer)), buffer};
    STATUS status = TranslateChannelVersionsToUnicodeString(record->StartVersion, record->EndVersion, &name);
    if (QV_FAILED(status)) {
        return status;
    }
    STM_HANDLE handle = nullptr;
    uint8_t created = 0;
    status = m_Stm->CreateRecord(collection, &name, 0, &handle, &created);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "CreateRecord failed:%!STATUS!", status);
        return status;
    }
    struct Attribute {
        PCUNICODE_STRING Name;
        const void *Value;
        uint32_t Length;
        const char *Failure;
    };
    const Attribute attributes[] = {
        {&START_ATTRIBUTE, &record->StartVersion, sizeof(record->StartVersion),
         "WriteAttribute start failed:%!STATUS!"},
        {&END_ATTRIBUTE, &record->EndVersion, sizeof(record->EndVersion),
         "WriteAttribute end failed:%!STATUS!"},
        {&HASH_ATTRIBUTE, record->Hash, sizeof(record->Hash), "WriteAttribute hash failed:%!STATUS!"},
    };
    for (const Attribute &attribute : attributes) {
        RecordDescriptorEntry entry{const_cast<void *>(attribute.Value), attribute.Length, attribute.Length,
                                    STATUS_SUCCESS};
        status = m_Stm->WriteAttribute(handle, attribute.Name, &entry);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, attribute.Failure, status);
            // Drop the record rather than leave it with some attributes missing, which a later
            // load would find corrupt. The status returned is that of the failed write, even if
            // the deletion fails as well.
            STATUS deleted = StmDeleteRecord(m_Stm, handle);
            if (QV_FAILED(deleted)) {
                QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "DeleteRecord failed:%!STATUS!", deleted);
            }
            return status;
        }
    }
    m_Stm->CloseRecord(handle);
    return STATUS_SUCCESS;
}

// Deletes at most one record, the first for which match returns true. Success means that one was
// deleted and STATUS_NOT_FOUND that none matched, so callers repeat the call while it succeeds.
// The repetition ends because each success leaves one record fewer.
template <class Match> STATUS ChannelStore::DeleteFirstRecord(STM_HANDLE collection, Match match)
{
    STM_HANDLE enumeration = nullptr;
    STATUS status = StmOpenEnumeration(m_Stm, collection, &enumeration);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "OpenEnumeration failed:%!STATUS!", status);
        return status;
    }
    for (;;) {
        STM_HANDLE record = nullptr;
        status = m_Stm->EnumerateNext(enumeration, &record);
        if (status == STATUS_NOT_FOUND) {
            break;
        }
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "FindNextRecordByLocation failed:%!STATUS!", status);
            break;
        }
        ChannelRecord read{};
        // The order in which the two arguments are evaluated is not fixed, so match must take the
        // record by reference; a copy might be made before ReadRecord has filled it. ChannelId is
        // still zero here and is of no use to match.
        if (match(ReadRecord(record, &read), read)) {
            status = StmDeleteRecord(m_Stm, record);
            if (QV_FAILED(status)) {
                QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "DeleteRecord failed:%!STATUS!", status);
            }
            break;
        }
        m_Stm->CloseRecord(record);
    }
    m_Stm->CloseEnumeration(enumeration);
    return status;
}

STATUS ChannelStore::CleanCorruptRecords(uint32_t channel)
{
    STM_HANDLE collection = nullptr;
    STATUS status = OpenCollection(channel, &collection);
    if (QV_FAILED(status)) {
        return status;
    }
    // Each deletion starts the walk again.
    do {
        status = DeleteFirstRecord(collection, [](STATUS read, const ChannelRecord &) {
            if (QV_FAILED(read)) {
                QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "ReadRecord failed:%!STATUS!", read);
            }
            return QV_FAILED(read);
        });
    } while (QV_SUCCESS(status));
    CloseCollection(collection);
    // STATUS_NOT_FOUND is the normal end: the last walk met no unreadable record.
    return status == STATUS_NOT_FOUND ? STATUS_SUCCESS : status;
}

// Builds the channel completely before linking it into m_Channels. If any step fails, the partial
// channel is deleted and entry is not set, so the next request loads it afresh. A channel without
// records is linked in too, which saves reading the storage again.
STATUS ChannelStore::PopulateChannel(uint32_t channel, LoadedChannel **entry)
{
    auto *loaded = new LoadedChannel(channel);
    if (loaded == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Channel allocation failed:%!STATUS!",
                 STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    STM_HANDLE collection = nullptr;
    STATUS status = OpenCollection(channel, &collection);
    if (QV_FAILED(status)) {
        delete loaded;
        return status;
    }
    STM_HANDLE enumeration = nullptr;
    status = StmOpenEnumeration(m_Stm, collection, &enumeration);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "OpenEnumeration failed:%!STATUS!", status);
    }
    bool first = true;
    while (QV_SUCCESS(status)) {
        STM_HANDLE handle = nullptr;
        status = m_Stm->EnumerateNext(enumeration, &handle);
        if (status == STATUS_NOT_FOUND) {
            status = STATUS_SUCCESS;
            break;
        }
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR,
                     first ? "RetrieveFirstRecord failed:%!STATUS!" : "RetrieveNextRecord failed:%!STATUS!",
                     status);
            break;
        }
        first = false;
        auto *record = new StoredChannelRecord();
        if (record == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Record allocation failed:%!STATUS!", status);
        } else if (status = ReadRecord(handle, &record->Record); QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "ReadRecord failed:%!STATUS!", status);
            // One unreadable record fails the whole load, since the failed status ends the loop
            // once the handle is closed.
            delete record;
        } else if (record->Record.StartVersion >= record->Record.EndVersion) {
            // An empty or reversed range, such as 7-7 or 9-4, is left out of the list but stays in
            // storage. The status is still success, so the walk goes on.
            delete record;
        } else {
            record->Record.ChannelId = channel;
            InsertChannelRecord(loaded, record);
        }
        m_Stm->CloseRecord(handle);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "RetrieveAndInitializeRecord failed:%!STATUS!",
                     status);
        }
    }
    if (enumeration != nullptr) {
        m_Stm->CloseEnumeration(enumeration);
    }
    CloseCollection(collection);
    if (QV_FAILED(status)) {
        delete loaded;
        return status;
    }
    ComputeChannelPath(loaded);
    InsertTailList(&m_Channels, &loaded->Link);
    *entry = loaded;
    return STATUS_SUCCESS;
}

LoadedChannel *ChannelStore::FindLoadedChannel(uint32_t channel)
{
    for (LIST_ENTRY *link = m_Channels.Flink; link != &m_Channels; link = link->Flink) {
        auto *loaded = reinterpret_cast<LoadedChannel *>(link);
        if (loaded->ChannelId == channel) {
            return loaded;
        }
    }
    return nullptr;
}

// The entry returned still belongs to the store and must not be deleted by the caller.
STATUS ChannelStore::RetrieveChannel(uint32_t channel, LoadedChannel **entry)
{
    *entry = FindLoadedChannel(channel);
    if (*entry != nullptr) {
        return STATUS_SUCCESS;
    }
    // Cleaning has to come before loading, because PopulateChannel gives up on the first record it
    // cannot read.
    STATUS status = CleanCorruptRecords(channel);
    if (QV_SUCCESS(status)) {
        status = PopulateChannel(channel, entry);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "PopulateChannel failed:%!STATUS!", status);
        }
    }
    return status;
}

// Finds the file that leads on from the given version. With a path of 0-5 and 5-9, version 4 gives
// 0-5, version 5 gives 5-9, and version 9 gives STATUS_NOT_FOUND because nothing leads further.
// Where ranges overlap, the one with the lower start is returned.
STATUS ChannelStore::GetChannelRecord(uint32_t channel, uint32_t version, ChannelRecord *record)
{
    LoadedChannel *loaded = nullptr;
    STATUS status = RetrieveChannel(channel, &loaded);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "RetrieveChannel for %lu failed:%!STATUS!",
                 static_cast<unsigned long>(channel), status);
        return status;
    }
    // A path that begins above 0 cannot be followed from scratch, so it counts as no path, just as
    // in GetAvailableChannelVersion.
    if (!loaded->HasPath || loaded->PathStart != 0 || version >= loaded->PathEnd) {
        return STATUS_NOT_FOUND;
    }
    for (LIST_ENTRY *link = loaded->Records.Flink; link != &loaded->Records; link = link->Flink) {
        const StoredChannelRecord *stored = RecordOf(link);
        if (stored->OnPath && stored->Record.StartVersion <= version && version < stored->Record.EndVersion) {
            *record = stored->Record;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NOT_FOUND;
}

// Checks the record, then stores it, and changes the list only after the write succeeded, so a
// failed write leaves memory and path as they were. The caller keeps its record; the list gets a
// copy.
STATUS ChannelStore::PersistChannelRecord(const ChannelRecord *record)
{
    if (record->StartVersion >= record->EndVersion) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Caller provided inconsistent record:%lu-%lu",
                 static_cast<unsigned long>(record->StartVersion),
                 static_cast<unsigned long>(record->EndVersion));
        return STATUS_INVALID_PARAMETER;
    }
    if (record->ChannelId > CHANNEL_ID_MAX) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Channel id out of range:%lu",
                 static_cast<unsigned long>(record->ChannelId));
        return STATUS_INVALID_PARAMETER;
    }
    LoadedChannel *loaded = nullptr;
    STATUS status = RetrieveChannel(record->ChannelId, &loaded);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "RetrieveChannel for %lu failed:%!STATUS!",
                 static_cast<unsigned long>(record->ChannelId), status);
        return status;
    }
    // Allocated before the write, so that no step which can fail is left between storing the
    // record and listing it.
    auto *stored = new StoredChannelRecord();
    if (stored == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Record allocation failed:%!STATUS!",
                 STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    stored->Record = *record;
    STM_HANDLE collection = nullptr;
    status = OpenCollection(record->ChannelId, &collection);
    if (QV_SUCCESS(status)) {
        status = WriteRecord(collection, record);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "WriteRecord failed:%!STATUS!", status);
        }
        CloseCollection(collection);
    }
    if (QV_FAILED(status)) {
        delete stored;
        return status;
    }
    InsertChannelRecord(loaded, stored);
    ComputeChannelPath(loaded);
    return STATUS_SUCCESS;
}

// Gives the version reachable from 0 without a gap. Records 0-5 and 5-9 give 9; a lone 3-7 gives
// 0, as does a channel with no records. After a failure the version is 0 too, so the status tells
// the cases apart.
STATUS ChannelStore::GetAvailableChannelVersion(uint32_t channel, uint32_t *version)
{
    *version = 0;
    LoadedChannel *loaded = nullptr;
    STATUS status = RetrieveChannel(channel, &loaded);
    if (QV_FAILED(status)) {
        return status;
    }
    *version = loaded->HasPath && loaded->PathStart == 0 ? loaded->PathEnd : 0;
    return STATUS_SUCCESS;
}

STATUS ChannelStore::PathMaintenance(uint32_t channel, uint32_t start, uint32_t end)
{
    // Looks only among the loaded channels: one that was not requested before gives
    // STATUS_NOT_FOUND and its storage is not touched.
    LoadedChannel *loaded = FindLoadedChannel(channel);
    if (loaded == nullptr) {
        return STATUS_NOT_FOUND;
    }
    auto obsolete = [start, end](const ChannelRecord &record) {
        return record.StartVersion == end || (record.StartVersion == start && record.EndVersion != end);
    };
    STM_HANDLE collection = nullptr;
    STATUS status = OpenCollection(channel, &collection);
    if (QV_FAILED(status)) {
        return status;
    }
    do {
        status = DeleteFirstRecord(collection, [&obsolete](STATUS read, const ChannelRecord &record) {
            // A record that failed to read may still hold zeros, which could match a start of 0 by
            // accident, so its fields are not looked at.
            return QV_SUCCESS(read) && obsolete(record);
        });
    } while (QV_SUCCESS(status));
    CloseCollection(collection);
    // Here STATUS_NOT_FOUND says that no stored record matches any more. With any other status the
    // list in memory is left alone.
    if (status != STATUS_NOT_FOUND) {
        return status;
    }
    for (LIST_ENTRY *link = loaded->Records.Flink; link != &loaded->Records;) {
        StoredChannelRecord *record = RecordOf(link);
        // Fetch the successor first, as the record holding the link may be deleted below.
        link = link->Flink;
        if (obsolete(record->Record)) {
            RemoveEntryList(&record->Link);
            delete record;
        }
    }
    // Removed records may have been on the path, so its end and the flags have to be derived
    // again.
    ComputeChannelPath(loaded);
    return STATUS_SUCCESS;
}
