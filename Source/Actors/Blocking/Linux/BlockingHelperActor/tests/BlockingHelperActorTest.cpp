// The blocking helper actor against the serviceable module's own tags-file parser: every event is
// one record in its file, read by the parser (the user-space build of the module's core) and
// applied to the module's tag tables. The test is linked with write wrapped (-Wl,--wrap=write), so
// the write calls on the tags files are counted as the actor makes them.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BlockingHelperActor.h"
#include "ComponentFactory.h"
#include "EventStandIns.h"
#include "EventTestSupport.h"
#include "ITagSet.h"
#include "KernelLinkTestSupport.h"
#include "ServiceableProcFiles.h"
#include "serviceable_proc.h"

namespace {

using namespace KernelLinkTest;

constexpr uint32_t ADD_SHA256 = 0x308001A2, ADD_MD5 = 0x308001A6, REMOVE_MD5 = 0x308001A7,
                   REMOVE_SHA256 = 0x308001D3, SYSTEM_TAGS = 0x30800208;

// While set, the write calls on its tags files are counted.
std::atomic<const ServiceableProcFiles *> g_CountedFiles{nullptr};
std::atomic<uint64_t> g_TagsWrites{0};

} // namespace

extern "C" ssize_t __real_write(int fd, const void *data, size_t size);
extern "C" ssize_t __wrap_write(int fd, const void *data, size_t size)
{
    const ServiceableProcFiles *files = g_CountedFiles.load();
    if (files != nullptr && files->IsTagsFile(fd)) {
        g_TagsWrites++;
    }
    return __real_write(fd, data, size);
}

namespace {

Bytes Digest(size_t size, uint8_t seed)
{
    Bytes digest(size);
    for (size_t i = 0; i < size; i++) {
        digest[i] = uint8_t(seed + i);
    }
    return digest;
}

// The bytes of a record: the digest, the count, the tags, little-endian.
Bytes RecordBytes(const Bytes &digest, const std::vector<uint64_t> &tags)
{
    Bytes bytes = digest;
    const auto count = uint32_t(tags.size());
    bytes.insert(bytes.end(), reinterpret_cast<const uint8_t *>(&count),
                 reinterpret_cast<const uint8_t *>(&count + 1));
    for (const uint64_t &tag : tags) {
        bytes.insert(bytes.end(), reinterpret_cast<const uint8_t *>(&tag),
                     reinterpret_cast<const uint8_t *>(&tag + 1));
    }
    return bytes;
}

class BlockingHelperActorTest : public KernelLinkFixture {
protected:
    void SetUp() override
    {
        KernelLinkFixture::SetUp();
        m_Proc.emplace();
        g_CountedFiles.store(&*m_Proc);
        IObject *made = nullptr;
        ASSERT_EQ(PlainFactory<BlockingHelperActor>(nullptr, &made), STATUS_SUCCESS);
        ASSERT_EQ(QueryInterfaceAs(made, &m_Actor), STATUS_SUCCESS);
        made->Release();
    }
    void TearDown() override
    {
        if (m_Actor != nullptr) {
            m_Actor->Release();
        }
        g_CountedFiles.store(nullptr);
        m_Proc.reset();
        KernelLinkFixture::TearDown();
    }

    // An event of the type with its hash (none for the system tags) and a collection of the tags.
    IEvent *TagsEvent(uint32_t eventId, const Bytes &digest, const std::vector<uint64_t> &tags)
    {
        ITagCollection *collection = MakeTagCollection(tags);
        const FieldBuffer hash = {uint32_t(digest.size()), digest.data()};
        const uint32_t hashField = eventId == ADD_MD5 || eventId == REMOVE_MD5 ? 51 : 46;
        IEvent *event = eventId == SYSTEM_TAGS
                            ? PopulatedEvent(&m_Link->Bus, eventId, EventFields(337, &collection).data())
                            : PopulatedEvent(&m_Link->Bus, eventId,
                                             EventFields(hashField, &hash, 337, &collection).data());
        collection->Release();
        return event;
    }

    // Delivers the event; the write calls made on the tags files meanwhile.
    uint64_t Deliver(IEvent *event)
    {
        const uint64_t before = g_TagsWrites.load();
        EXPECT_TRUE(KernelLinkTest::Deliver(m_Link->Bus, m_Actor, event).empty());
        return g_TagsWrites.load() - before;
    }

    // The record the module read last, once there are count records.
    ServiceableProcFiles::Record RecordNumber(size_t count)
    {
        std::vector<ServiceableProcFiles::Record> records = m_Proc->WaitForRecords(count);
        EXPECT_EQ(records.size(), count);
        return records.empty() ? ServiceableProcFiles::Record{} : records.back();
    }

    std::optional<ServiceableProcFiles> m_Proc;
    IActor *m_Actor = nullptr;
};

TEST_F(BlockingHelperActorTest, EachEventIsOneRecordTheModuleApplies)
{
    const Bytes sha = Digest(32, 0x10);
    const Bytes md5 = Digest(16, 0x80);
    struct Case {
        const char *Name;
        uint32_t EventId;
        Bytes Digest;
        std::vector<uint64_t> Tags;
        uint32_t FileType;
    } cases[] = {
        {"add sha256", ADD_SHA256, sha, {43, 0x10000002E}, TAGS_FILE_ADD_SHA256},
        {"remove sha256", REMOVE_SHA256, sha, {43}, TAGS_FILE_REMOVE_SHA256},
        {"add md5", ADD_MD5, md5, {7, 8}, TAGS_FILE_ADD_MD5},
        {"remove md5", REMOVE_MD5, md5, {8}, TAGS_FILE_REMOVE_MD5},
        {"system tags", SYSTEM_TAGS, {}, {1, 50, 0x20000000A}, TAGS_FILE_SYSTEM},
        {"an empty collection", ADD_SHA256, Digest(32, 0x40), {}, TAGS_FILE_ADD_SHA256},
    };
    size_t records = 0;
    for (const Case &c : cases) {
        // A write for the hash, one for the count and one for each tag (in tag order).
        EXPECT_EQ(Deliver(TagsEvent(c.EventId, c.Digest, c.Tags)),
                  (c.Digest.empty() ? 0u : 1u) + 1 + c.Tags.size())
            << c.Name;
        ServiceableProcFiles::Record record = RecordNumber(++records);
        EXPECT_EQ(record.Type, c.FileType) << c.Name;
        EXPECT_EQ(record.Bytes, RecordBytes(c.Digest, c.Tags)) << c.Name;
        for (long result : record.Results) {
            EXPECT_GT(result, 0) << c.Name << ": the module refused a write";
        }
    }
    // The tables as the module holds them now.
    EXPECT_EQ(ServiceableProcFiles::ModuleTags(true, sha), (std::vector<uint64_t>{0x10000002E}));
    EXPECT_EQ(ServiceableProcFiles::ModuleTags(false, md5), (std::vector<uint64_t>{7}));
    EXPECT_TRUE(ServiceableProcFiles::PreventionOn());
    EXPECT_EQ(TraceLog(), "");
}

TEST_F(BlockingHelperActorTest, WhatIsRefusedOpensNothing)
{
    ITagCollection *collection = MakeTagCollection({43});
    const Bytes bytes = Digest(32, 0);
    const FieldBuffer shortHash = {31, bytes.data()};
    IEvent *wrongLength =
        PopulatedEvent(&m_Link->Bus, ADD_SHA256, EventFields(46, &shortHash, 337, &collection).data());
    const FieldBuffer longHash = {32, bytes.data()};
    IEvent *md5Length =
        PopulatedEvent(&m_Link->Bus, ADD_MD5, EventFields(51, &longHash, 337, &collection).data());
    // An event of the type without its hash field, from a bus that lets the field be left out.
    StandInBus *bus = new StandInBus();
    bus->AddField(46, 0xD01F, 2);
    bus->AddField(337, 0x8817, 1);
    bus->AddEventType(REMOVE_SHA256, {FieldEntry(46, 46, 1), FieldEntry(337, 337, 1)});
    IEvent *noHash = nullptr;
    ASSERT_EQ(MakeStandInEvent(bus, REMOVE_SHA256, {{337, &collection}}, &noHash), STATUS_SUCCESS);
    IEvent *otherType = PopulatedEvent(&m_Link->Bus, 0x308001A5, EventFields().data());
    struct Case {
        IEvent *Event;
        const char *Line;
    } cases[] = {
        {wrongLength, "Hash field 46 of event type 418 is missing or not 32 bytes"},
        {md5Length, "Hash field 51 of event type 422 is missing or not 16 bytes"},
        {noHash, "Hash field 46 of event type 467 is missing or not 32 bytes"},
        {otherType, "Invalid event type 421 to BlockingHelperActor"},
    };
    for (const Case &c : cases) {
        ClearTraceLog();
        Deliver(c.Event);
        EXPECT_TRUE(Logged(c.Line)) << TraceLog();
    }
    collection->Release();
    bus->Release();
    // The module read nothing meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(m_Proc->Records().empty());
}

TEST_F(BlockingHelperActorTest, AMissingFileOrTagsFieldEndsTheRecord)
{
    // No module: its files are not there, and none is made.
    m_Proc->Remove("tags/current_system_tags");
    ClearTraceLog();
    Deliver(TagsEvent(SYSTEM_TAGS, {}, {50}));
    EXPECT_NE(TraceLog().find("Couldn't open file "), std::string::npos) << TraceLog();
    EXPECT_FALSE(ServiceableProcFiles::PreventionOn());

    // A hash event without its tags: the hash alone, which the module does not apply.
    StandInBus *bus = new StandInBus();
    bus->AddField(46, 0xD01F, 2);
    bus->AddField(337, 0x8817, 1);
    bus->AddEventType(ADD_SHA256, {FieldEntry(46, 46, 1), FieldEntry(337, 337, 1)});
    const Bytes sha = Digest(32, 0x55);
    const FieldBuffer hash = {32, sha.data()};
    IEvent *noTags = nullptr;
    ASSERT_EQ(MakeStandInEvent(bus, ADD_SHA256, {{46, &hash}}, &noTags), STATUS_SUCCESS);
    ClearTraceLog();
    Deliver(noTags);
    EXPECT_TRUE(Logged("Received NULL tags field pointer"));
    EXPECT_EQ(RecordNumber(1).Bytes, sha);
    EXPECT_EQ(ServiceableProcFiles::ModuleTags(true, sha), std::nullopt);
    bus->Release();
}

} // namespace
