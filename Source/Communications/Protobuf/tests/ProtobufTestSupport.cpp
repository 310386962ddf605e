/*
 * Builds the environment the protobuf tests run in and wraps the encoder and decoder so that tests
 * deal in byte vectors. The constructor creates the bus and fills its manifest, events and
 * collections made later are recorded in the fixture, and the destructor releases them and checks
 * that the live object count is back where it began. Serialize asks for the size before it writes,
 * as a caller with no buffer would. The free functions turn bytes, text and tag collections into
 * forms that tests can compare.
 */
#include "ProtobufTestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include "HostServices.h"
#include "ITagSet.h"
#include "ObjectLifetime.h"

// The count is taken before the body creates the bus and the uid state, so both must be gone again
// for the destructor's check to pass.
ProtobufTest::ProtobufTest() : m_LiveAtStart(GetLiveObjectCount())
{
    m_Bus = new StandInBus();
    m_Uids = new StandInUidState();
    m_Bus->AddField(F_TIME, 1, WIRE_FIXED64);
    m_Bus->AddField(F_UPID, 2, WIRE_VARINT, ID_CLASS_UPID);
    m_Bus->AddField(F_COUNT32, 3, WIRE_FIXED32);
    m_Bus->AddField(F_BYTE, 12, WIRE_VARINT);
    m_Bus->AddField(F_NAME, 0xA006, WIRE_LENGTH_DELIMITED);
    m_Bus->AddField(F_WORD, 11, WIRE_VARINT);
    // Same type as F_UPID but a fixed 64-bit form: the wire form is given for each field and does
    // not follow from the type.
    m_Bus->AddField(F_TREE, 2, WIRE_FIXED64, ID_CLASS_TREEID);
    m_Bus->AddField(F_PATTERN, 2, WIRE_VARINT, ID_CLASS_PATTERN_ID);
    m_Bus->AddField(F_BLOB, 0xC00F, WIRE_LENGTH_DELIMITED);
    m_Bus->AddField(F_LARGE, FIELD_TYPE_LARGE_STRING, WIRE_LENGTH_DELIMITED);
    m_Bus->AddField(F_GUID, FIELD_TYPE_BUFFER_16, WIRE_LENGTH_DELIMITED);
    m_Bus->AddField(F_TAGS, FIELD_TYPE_TAG_COLLECTION, WIRE_FIXED64);
    m_Bus->AddField(F_OTHER_SET, 0x8820, WIRE_FIXED64);
}

ProtobufTest::~ProtobufTest()
{
    for (IObject *object : m_Objects) {
        object->Release();
    }
    m_Uids->Release();
    m_Bus->Release();
    // Must come after the releases above, or the fixture's own objects would be counted as leaks.
    EXPECT_EQ(GetLiveObjectCount(), m_LiveAtStart) << "an object outlived its test";
}

void ProtobufTest::AddEveryKindType(uint32_t eventId)
{
    std::vector<EventFieldEntry> fields;
    for (uint16_t id : EVERY_KIND) {
        fields.push_back(FieldEntry(id, id, EVENT_FIELD_OPTIONAL));
    }
    m_Bus->AddEventType(eventId, fields);
}

IEvent *ProtobufTest::Event(uint32_t eventId, std::vector<FieldPair> fields)
{
    IEvent *event = nullptr;
    EXPECT_EQ(MakeStandInEvent(m_Bus, eventId, fields, &event), STATUS_SUCCESS);
    if (event != nullptr) {
        // The fixture takes over the reference, so tests must not release the event themselves.
        m_Objects.push_back(event);
    }
    return event;
}

STATUS ProtobufTest::Serialize(IEvent *event, Bytes *out, bool includeFlagged, uint32_t treeSource)
{
    // The starting value is one no empty message could have, so the check for 0 below proves that
    // the query really stored a size.
    uint32_t size = 0xFFFFFFFF;
    STATUS status = EventSerialize(m_Bus, event, nullptr, 0, treeSource, m_Uids, includeFlagged, &size);
    out->clear();
    if (status == STATUS_SUCCESS) {
        EXPECT_EQ(size, 0u) << "only an empty message needs no buffer";
        return status;
    }
    // Too small is the expected answer to a size query, and the only one that leads on to the
    // write. Any other status goes back with out left empty.
    if (status != STATUS_BUFFER_TOO_SMALL) {
        return status;
    }
    Bytes buffer(size);
    uint32_t written = 0;
    status = EventSerialize(m_Bus, event, buffer.data(), size, treeSource, m_Uids, includeFlagged, &written);
    if (QV_SUCCESS(status)) {
        EXPECT_LE(written, size);
        // The reported size is treated as an upper bound, and the vector is cut to what was
        // written.
        buffer.resize(written);
        *out = buffer;
    }
    return status;
}

IEvent *ProtobufTest::Deserialize(uint32_t eventId, const Bytes &bytes, STATUS *status)
{
    IEvent *event = nullptr;
    *status = EventDeserialize(m_Bus, eventId, bytes.data(), bytes.size(), &event);
    if (event != nullptr) {
        m_Objects.push_back(event);
    }
    return event;
}

ITagCollection *ProtobufTest::Tags(std::vector<uint64_t> tags)
{
    ITagSet *set = nullptr;
    EXPECT_EQ(
        HostServices::CreateInstance(nullptr, CLSID_TagSet, IID_ITagSet, reinterpret_cast<void **>(&set)),
        STATUS_SUCCESS);
    std::vector<const TagValue *> pointers;
    // Iterating by reference matters: the stored addresses must be those of the vector's elements,
    // not of a loop copy.
    for (const uint64_t &tag : tags) {
        pointers.push_back(&tag);
    }
    EXPECT_EQ(set->PopulateByArray(pointers.data(), uint32_t(pointers.size())), STATUS_SUCCESS);
    ITagCollection *collection = nullptr;
    EXPECT_EQ(set->ProduceTagCollection(false, &collection), STATUS_SUCCESS);
    // The collection is kept past the set that produced it; the fixture holds the collection's
    // reference until the test ends.
    set->Release();
    m_Objects.push_back(collection);
    return collection;
}

std::string DecodeRaw(const Bytes &bytes)
{
    // Must be a writable array, because mkstemp puts the real name in place of the X characters.
    char path[] = "/tmp/pbrawXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        return "(protoc failed)";
    }
    bool written = write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    close(fd);
    std::string text;
    if (written) {
        // popen gives a pipe in one direction, so the input comes from the file and the pipe
        // carries the output, error text included.
        std::string command = std::string("protoc --decode_raw < ") + path + " 2>&1";
        FILE *pipe = popen(command.c_str(), "r");
        char chunk[512];
        size_t got;
        while (pipe != nullptr && (got = fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
            text.append(chunk, got);
        }
        // pclose waits for the command and returns its exit status. The prefix keeps a failed
        // run's output from passing as decoded text.
        if (pipe == nullptr || pclose(pipe) != 0) {
            text = "(protoc failed) " + text;
        }
    }
    unlink(path);
    return text;
}

Bytes Hex(const std::string &text)
{
    Bytes bytes;
    // The step is one for a space and two for a digit pair, so "89 15" gives the bytes 0x89 and
    // 0x15.
    for (size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            i++;
            continue;
        }
        bytes.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return bytes;
}

std::string HexText(const Bytes &bytes)
{
    std::string text;
    char piece[4];
    for (uint8_t byte : bytes) {
        snprintf(piece, sizeof(piece), text.empty() ? "%02X" : " %02X", byte);
        text += piece;
    }
    return text;
}

UNICODE_STRING Text(std::u16string &units)
{
    // Points into the caller's string without copying, so that string must outlive the result.
    // Both lengths are in bytes and leave out the terminator; a USHORT holds at most 32767 units'
    // worth.
    return {USHORT(units.size() * 2), USHORT(units.size() * 2), reinterpret_cast<WCHAR *>(units.data())};
}

std::vector<uint64_t> Members(ITagCollection *collection)
{
    std::vector<uint64_t> tags;
    TagEnumerationContext context = {};
    uint32_t length = sizeof(TagValue);
    TagValue tag;
    // Any status other than success ends the walk, and the context carries the position from one
    // call to the next.
    for (STATUS status = collection->GetFirstTag(0, &context, &length, &tag); status == STATUS_SUCCESS;
         status = collection->GetNextTag(&context, &length, &tag)) {
        tags.push_back(tag);
    }
    return tags;
}
