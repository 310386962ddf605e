// The embedded configuration: how ReadEmbeddedConfig hands it out, and its inventory, which the
// program's components rely on (record order gives the receiver and singleton indexes).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ConfigBlob.h"
#include "ConfigValidate.h"
#include "ConfigZero.h"
#include "EcbClassTable.h"
#include "EventManifest.h"
#include "ReleaseVersion.h"
#include "Trace.h"
#include "TraceLogCapture.h"

extern const uint8_t g_ConfigZero[];
extern const size_t g_ConfigZeroSize;

namespace {
// Settled at compile time from the release number's text. It chooses the overlay and the compiled
// blob to read, and the counts that differ between releases: 44 or 45 module classes, 30 or 32
// receivers.
constexpr bool kEarlierRelease = std::string_view(RELEASE_NUMBER_TEXT) == "8103";

// This release's overlay of the sources and its whole compiled ConfigZero.
std::string ReleaseFile(const char *earlier, const char *current)
{
    return kEarlierRelease ? earlier : current;
}
const std::string OVERLAY =
    ReleaseFile(TAVRIN_SOURCE_DIR "/earlier-release/Source/ConfigurationManager/ConfigZero/release.json",
                TAVRIN_SOURCE_DIR "/Source/ConfigurationManager/ConfigZero/release.json");
// The earlier release's file carries the number in its name, joined by literal concatenation, so
// RELEASE_NUMBER_TEXT has to be a string literal: "8103" gives ConfigZero-8103.bin.
const std::string CONFIG_ZERO_FULL =
    ReleaseFile(TAVRIN_CONFIG_ZERO_DIR "/ConfigZero-" RELEASE_NUMBER_TEXT ".bin",
                TAVRIN_CONFIG_ZERO_DIR "/ConfigZero.bin");

// The ids of the classes the sources name, by name, in their order.
const nlohmann::ordered_json &SourceClassNames()
{
    // An ordered_json keeps the members as the file lists them, where plain json would sort them
    // by name. The class table test compares that order with the table's rows, so the type matters
    // here. The file is parsed on the first call only.
    static const nlohmann::ordered_json names = [] {
        std::ifstream file(TAVRIN_CONFIG_CLASSES);
        return nlohmann::ordered_json::parse(file)["classes"];
    }();
    return names;
}

// Read once: every list of the suite consults it.
const nlohmann::json &Overlay()
{
    // Plain json is enough here: it may reorder an object's members, but the arrays that the lists
    // below are built from keep their order.
    static const nlohmann::json overlay = [] {
        std::ifstream file(OVERLAY);
        return nlohmann::json::parse(file);
    }();
    return overlay;
}

// A class id by the name the sources or the overlay's added classes give it.
uint32_t ClassIdOf(const std::string &name)
{
    // Both value() calls fall back to an empty object, so an overlay that adds nothing needs no
    // "added" entry. A name the overlay adds wins over the same name in the sources, and a name
    // found in neither makes at() throw, which fails the test that asked for it.
    const nlohmann::json added = Overlay().value("added", nlohmann::json::object());
    const nlohmann::json addedClasses = added.value("classes", nlohmann::json::object());
    const std::string id = addedClasses.contains(name) ? addedClasses[name].get<std::string>()
                                                       : SourceClassNames().at(name).get<std::string>();
    // The ids are stored as hexadecimal text; base 16 accepts them with or without a leading 0x.
    return uint32_t(std::stoul(id, nullptr, 16));
}

// The class ids of a list of names in this release's overlay ("absentClasses", "componentsLeftOut").
std::set<uint32_t> OverlayClasses(const char *key)
{
    // A key the overlay does not have gives an empty set, so a release that drops nothing needs no
    // entry for it.
    std::set<uint32_t> ids;
    for (const auto &name : Overlay().value(key, nlohmann::json::array())) {
        ids.insert(ClassIdOf(name.get<std::string>()));
    }
    return ids;
}

std::set<uint32_t> AbsentClasses()
{
    return OverlayClasses("absentClasses");
}

// The ids of a list that this release has: without its absent classes and, for a list of
// components ("receivers", "eventSources"), without the components it leaves out and with those
// it adds; for the module's classes ("moduleClasses"), with the classes it adds.
template <size_t N> std::vector<uint32_t> InRelease(const uint32_t (&ids)[N], const char *addedKey)
{
    // The key plays two parts: it names the array of additions in the overlay and tells what kind
    // of list is filtered. Classes left out as components are dropped from the component lists but
    // stay in the module's class list, because a class can be known to the module without a
    // component that uses it.
    std::set<uint32_t> dropped = AbsentClasses();
    if (std::string_view(addedKey) != "moduleClasses") {
        std::set<uint32_t> leftOut = OverlayClasses("componentsLeftOut");
        dropped.insert(leftOut.begin(), leftOut.end());
    }
    std::vector<uint32_t> kept;
    // Filtering goes by class id, so dropping a class removes each of its entries; 0x080003ED, for
    // one, stands six times among the receivers. What is kept stays in its order.
    for (uint32_t id : ids) {
        if (dropped.count(id) == 0) {
            kept.push_back(id);
        }
    }
    const nlohmann::json added = Overlay().value("added", nlohmann::json::object());
    // Additions go to the end in overlay order, so a comparison with the compiled list also
    // requires the compiled list to have them last. An item is either a bare class name or an
    // object whose "class" member holds the name.
    for (const auto &item : added.value(addedKey, nlohmann::json::array())) {
        kept.push_back(
            ClassIdOf(item.is_string() ? item.get<std::string>() : item.at("class").get<std::string>()));
    }
    return kept;
}

// In ascending order. The same list is compared, element by element, with the ids the bus routes
// and with the event types of the manifest, so a new event needs its id inserted at the right
// place and the expected count of 234 raised.
const uint32_t EVENT_IDS[] = {
    0x300000B6, 0x300000B7, 0x30800025, 0x308000A4, 0x308000AA, 0x308000AD, 0x308000AE, 0x308000B9,
    0x308000BA, 0x308000BD, 0x308000C1, 0x308000C2, 0x308000D8, 0x308000E9, 0x308000EF, 0x308000FB,
    0x308000FC, 0x308000FD, 0x308000FE, 0x308000FF, 0x30800107, 0x30800108, 0x3080010B, 0x30800126,
    0x30800132, 0x3080013A, 0x3080015B, 0x30800186, 0x3080018B, 0x308001A2, 0x308001A3, 0x308001A4,
    0x308001A5, 0x308001A6, 0x308001A7, 0x308001C1, 0x308001D1, 0x308001D2, 0x308001D3, 0x308001E0,
    0x308001E1, 0x30800201, 0x30800202, 0x30800204, 0x30800207, 0x30800208, 0x30800210, 0x30800216,
    0x3080021F, 0x3080023D, 0x30800240, 0x30800243, 0x30800244, 0x30800246, 0x30800247, 0x30800248,
    0x3080025A, 0x30800267, 0x3080027C, 0x3080028E, 0x3080028F, 0x30800290, 0x30800291, 0x30800292,
    0x30800296, 0x30800297, 0x30800298, 0x308002B1, 0x308002B4, 0x308002B5, 0x308002B6, 0x308002C4,
    0x308002C8, 0x308002D5, 0x308002E2, 0x308002E3, 0x308002E4, 0x308002E5, 0x308002E6, 0x308002E7,
    0x308002E8, 0x308002E9, 0x308002EF, 0x308002F0, 0x308002F1, 0x308002F2, 0x30800303, 0x30800306,
    0x30800307, 0x30800308, 0x3080030A, 0x30800311, 0x30800312, 0x30800317, 0x3080032B, 0x30800336,
    0x30800342, 0x30800343, 0x30800344, 0x3080034C, 0x3080034D, 0x30800374, 0x30800375, 0x3080037B,
    0x3080037C, 0x3080037D, 0x3080037E, 0x30800380, 0x30800381, 0x30800382, 0x30800386, 0x3080038D,
    0x308003A0, 0x308003B9, 0x308003BC, 0x308003BD, 0x308003BE, 0x308003C1, 0x308003CB, 0x308003CC,
    0x308003D1, 0x308003D2, 0x308003E3, 0x308003EB, 0x308003EC, 0x308003F7, 0x30800401, 0x30800425,
    0x30800440, 0x30800442, 0x30800457, 0x3080046A, 0x30800479, 0x3080047E, 0x3080047F, 0x308004A3,
    0x308004A6, 0x308004B0, 0x308004B1, 0x308004B2, 0x308004B3, 0x308004B4, 0x308004B5, 0x308004B6,
    0x308004B7, 0x308004B8, 0x308004BA, 0x308004C2, 0x308004D0, 0x30800511, 0x30800524, 0x30800528,
    0x30800529, 0x3080052A, 0x3080052B, 0x3080052C, 0x3080052D, 0x3080052E, 0x3080052F, 0x30800530,
    0x30800531, 0x30800532, 0x30800533, 0x3080053E, 0x30800550, 0x30800557, 0x30800558, 0x30800559,
    0x3080055A, 0x3080055F, 0x30800561, 0x31000002, 0x310000B8, 0x310000BE, 0x3100011A, 0x31000127,
    0x31000174, 0x310001DE, 0x310001F5, 0x31000203, 0x31000241, 0x31000242, 0x31000246, 0x310002A8,
    0x310002C3, 0x310002C4, 0x310002FF, 0x3100034B, 0x31000357, 0x31000358, 0x31000359, 0x3100035A,
    0x3100035B, 0x3100035C, 0x3100035D, 0x31000384, 0x310003C2, 0x310003C3, 0x310003CA, 0x310003F8,
    0x3100049B, 0x310004B9, 0x310004C3, 0x310004C4, 0x3100051E, 0x3100051F, 0x31000520, 0x31000521,
    0x31000522, 0x31000523, 0x3100053F, 0x31800128, 0x31800385, 0x318004BB, 0x32000001, 0x320000BB,
    0x32000139, 0x3200013C, 0x3200014E, 0x320001F3, 0x32000220, 0x32000249, 0x328000EE, 0x32800209,
    0x3280020A, 0x3280023E, 0x32800276, 0x32800300, 0x3300013B, 0x33000265, 0x330002BF, 0x338000AC,
    0x3380023F, 0x37000272,
};

// The built-in classes in table order, without DynamicPatternActor, SensorRequestIdEnhancer,
// StringFormatEnhancer and the second StringDfaEnhancer row.
const uint32_t MODULE_CLASSES[] = {
    0x800003EA, 0x3FC,      0x3F9,      0x3EB,      0x3EC,      0x3EE,      0x3F0,      0x3EF,
    0x40E,      0x800003ED, 0x3F3,      0x3F4,      0x800003FD, 0x40D,      0x020003E9, 0x02000409,
    0x402,      0x040003EE, 0x040003EF, 0x04000426, 0x0400042E, 0x40A,      0x3F2,      0x01000400,
    0x01000401, 0x080003EA, 0x080003ED, 0x0400042C, 0x04000435, 0x02000412, 0x41B,      0x080003E9,
    0x41D,      0x080003EE, 0x417,      0x442,      0x431,      0x433,      0x0400043E, 0x080003EF,
    0x0400043D, 0x446,      0x04000414, 0x080003FE, 0x0400044B,
};

// One entry per component, so a class that is used several times is repeated. Positions matter:
// dispatches name a receiver by its index, and BusComponents takes entry 6, 0x080003EA, as the
// constant enhancer. An entry inserted before it shifts that index.
const uint32_t RECEIVER_CLASSES[] = {
    0x402,
    0x3F3,
    0x080003ED,
    0x080003ED,
    0x3EE,
    0x040003EE,
    0x080003EA,
    0x080003ED,
    0x41D,
    0x040003EF,
    0x04000426,
    0x446,
    0x0400043D,
    0x40E,
    0x417,
    0x0400042C,
    0x0400042E,
    0x0400044B,
    0x080003EE,
    0x080003EE,
    0x080003EE,
    0x080003ED,
    0x080003EF,
    0x080003EF,
    0x0400043E,
    0x080003FE,
    0x080003E9,
    0x04000435,
    0x080003ED,
    0x04000414,
    0x080003ED,
    // The configuration manager takes the configuration-mode switch.
    0x3EB,
};

// Works for each record type with a ClassId, such as singletons, receivers, filters and event
// sources. Order and repeats are kept, so comparing the result checks positions as well as
// membership. The argument must already be a span, since Record cannot be deduced from another
// container.
template <typename Record> std::vector<uint32_t> ClassIds(std::span<const Record> records)
{
    std::vector<uint32_t> ids;
    for (const Record &record : records) {
        ids.push_back(record.ClassId);
    }
    return ids;
}

// Unwraps the list into plain numbers that can be compared with a vector. They are indexes into
// the bus's restricted interfaces, and a component that takes none gives an empty vector.
std::vector<uint16_t> Pushed(std::span<const ConfigU16> list)
{
    std::vector<uint16_t> indexes;
    for (const ConfigU16 &index : list) {
        indexes.push_back(index.Value);
    }
    return indexes;
}

// A value at an offset of the record's block (0 when the block is too short).
template <typename T> T BlockValue(const ConfigComponentRecord &record, size_t offset)
{
    // The value is copied out byte by byte because block fields are packed: an 8-byte pointer can
    // start at offset 14 or 26, where a direct read would be misaligned. With a 14-byte block, a
    // 4-byte read at offset 10 just fits, while one at offset 12 leaves the zero set here.
    T value{};
    std::span<const uint8_t> block = ComponentBlock(record);
    if (offset + sizeof(value) <= block.size()) {
        std::memcpy(&value, block.data() + offset, sizeof(value));
    }
    return value;
}
uint32_t BlockU32(const ConfigComponentRecord &record, size_t offset)
{
    return BlockValue<uint32_t>(record, offset);
}
uint16_t BlockU16(const ConfigComponentRecord &record, size_t offset)
{
    return BlockValue<uint16_t>(record, offset);
}
// Only meaningful after the fix-up, which replaces the stored offset in the slot with an address.
// The result points into the blob and dies with it.
const uint8_t *BlockPointer(const ConfigComponentRecord &record, size_t offset)
{
    return BlockValue<const uint8_t *>(record, offset);
}

std::u16string Utf16(const uint8_t *bytes, size_t length)
{
    // The length counts bytes and must be even: 32 bytes make 16 characters. Copying into a string
    // of its own also spares the source any alignment requirement.
    std::u16string text(length / 2, u'\0');
    std::memcpy(text.data(), bytes, length);
    return text;
}

// A fixed-up copy of the whole compiled ConfigZero, every component in it.
void *ReadWholeConfigZero()
{
    std::ifstream file(CONFIG_ZERO_FULL, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    void *blob = AllocatePool(PagedPool, bytes.size(), CONFIG_BLOB_POOL_TAG);
    if (blob == nullptr) {
        return nullptr;
    }
    std::memcpy(blob, bytes.data(), bytes.size());
    // A blob that fails the check is freed at once and reported as null, so a caller owns memory
    // only when it gets a pointer. The pool tag is the one ReadEmbeddedConfig uses, which lets the
    // fixtures free either kind of blob in the same way.
    if (QV_FAILED(ValidateAndFixUpConfig(blob, bytes.size()))) {
        FreePool(blob, CONFIG_BLOB_POOL_TAG);
        return nullptr;
    }
    return blob;
}

// Fixture over the whole ConfigZero (EmbeddedConfigZero: over the program's form of it).
class ConfigZero : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The capture has to exist before the blob is read, so that an error traced while loading
        // falls within its lifetime.
        m_Trace.emplace(TRACE_ERROR);
        m_Blob = ReadWholeConfigZero();
        ASSERT_NE(m_Blob, nullptr);
    }
    void TearDown() override
    {
        FreePool(m_Blob, CONFIG_BLOB_POOL_TAG);
        // AllocationFailure leaves the pool set to fail this tag. Without the reset, the blob of
        // the next test in the same process could not be allocated.
        PoolFaults::Reset();
        m_Trace.reset();
    }
    // Goes through the root slot, so it needs a fixed-up blob, and the reference is good only
    // until TearDown frees that blob.
    const ConfigRoot &Root() const { return *GetConfigRoot(m_Blob); }

    // Optional so that the capture starts in SetUp and ends in TearDown, rather than living as
    // long as the fixture object.
    std::optional<TraceLogCapture> m_Trace;
    void *m_Blob = nullptr;
};

// Replaces SetUp without calling the base version, which would allocate the whole configuration
// first and then lose its pointer. TearDown is inherited and fits, because both blobs carry the
// same pool tag.
class EmbeddedConfigZero : public ConfigZero {
protected:
    void SetUp() override
    {
        m_Trace.emplace(TRACE_ERROR);
        ASSERT_EQ(ReadEmbeddedConfig(CONFIG_ZERO_INDEX, &m_Blob), STATUS_SUCCESS);
    }
};

TEST_F(EmbeddedConfigZero, EveryReadIsAPrivateFixedUpCopy)
{
    const ConfigHeader &header = *GetConfigHeader(m_Blob);
    EXPECT_EQ(header.Magic, CONFIG_MAGIC);
    EXPECT_EQ(header.Version, 10u);
    EXPECT_EQ(header.ConfigurationBaseId, 0x03EF0001u);
    // The build id is the release number, read here as decimal text.
    EXPECT_EQ(header.ConfigurationBuildId, std::stoul(RELEASE_NUMBER_TEXT));
    EXPECT_EQ(header.BasePlatformId, 8u);
    EXPECT_EQ(header.TotalSize, g_ConfigZeroSize);
    EXPECT_EQ(header.SubConfigCount, 1);
    // Fixed up: the root slot holds the root's address inside the copy, which ends with it.
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(&Root()),
              static_cast<uint8_t *>(m_Blob) + header.TotalSize - sizeof(ConfigRoot));

    // The fixture's blob is still held at this point, so a different address shows that the second
    // call made a new copy instead of handing out the first one again.
    void *second = nullptr;
    ASSERT_EQ(ReadEmbeddedConfig(CONFIG_ZERO_INDEX, &second), STATUS_SUCCESS);
    EXPECT_NE(second, m_Blob);
    EXPECT_EQ(GetConfigRoot(second)->Bus.ReceiverCount, Root().Bus.ReceiverCount);
    FreePool(second, CONFIG_BLOB_POOL_TAG);
    // The embedded bytes themselves stay in their stored form.
    uint64_t rootSlot;
    // Copied out because the embedded array is only bytes and promises no alignment for a 64-bit
    // read.
    std::memcpy(&rootSlot, g_ConfigZero + CONFIG_FIRST_SLOT_OFFSET, sizeof(rootSlot));
    // In stored form the slot's low 32 bits hold the root's offset from the start of the blob.
    // That is the same place the fixed-up pointer above refers to, so the fix-up worked on the
    // copy and left the source alone.
    EXPECT_EQ(uint32_t(rootSlot), header.TotalSize - sizeof(ConfigRoot));
}

TEST_F(EmbeddedConfigZero, RefusesOtherIndexes)
{
    // The neighbours on both sides of the one valid index, 1.
    for (uint32_t index : {0u, 2u}) {
        // Starts as a non-null pointer, so the null expected afterwards must have been written by
        // the call.
        void *blob = &index;
        EXPECT_EQ(ReadEmbeddedConfig(index, &blob), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(blob, nullptr);
        EXPECT_EQ(m_Trace->Count("Bad embedded config index: " + std::to_string(index)), 1u)
            << m_Trace->Text();
    }
}

TEST_F(EmbeddedConfigZero, AllocationFailure)
{
    // Set only now, after SetUp has obtained the fixture's own blob; the fault hits just the call
    // below.
    PoolFaults::FailTag(CONFIG_BLOB_POOL_TAG);
    // Its own address serves as a non-null start value, so that the null expected below proves the
    // output was cleared on this path too.
    void *blob = &blob;
    EXPECT_EQ(ReadEmbeddedConfig(CONFIG_ZERO_INDEX, &blob), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(blob, nullptr);
    EXPECT_EQ(m_Trace->Count("Couldn't allocate space for config"), 1u) << m_Trace->Text();
}

// Needs no blob, hence no fixture: it compares the class names of the sources with the program's
// compiled-in table. A difference means that the configuration compiler and the program disagree
// about which classes exist or in which order.
TEST(ConfigZeroClasses, TheCompilersClassNamesAreTheProgramsClassTable)
{
    // The names the sources give components by, less those the release's overlay drops, are the
    // class table's rows, in its order (the second row of a class repeats it and has no name of
    // its own).
    std::set<uint32_t> absent = AbsentClasses();
    // Ties the overlay to the release: the earlier one must drop at least one class and the
    // current one none. A wrong overlay path would show up here.
    EXPECT_EQ(absent.empty(), !kEarlierRelease);
    std::vector<uint32_t> named, table;
    const nlohmann::ordered_json classes = SourceClassNames();
    for (const auto &item : classes.items()) {
        uint32_t classId = uint32_t(std::stoul(item.value().get<std::string>(), nullptr, 16));
        if (absent.count(classId) == 0) {
            named.push_back(classId);
        }
    }
    // The classes the overlay adds have rows of their own, wherever the table puts them.
    const std::vector<uint32_t> added = InRelease(MODULE_CLASSES, "moduleClasses");
    std::vector<uint32_t> tableAdded;
    // Sorts the table's rows into those the sources name and those they do not. A repeated row of
    // a named class is skipped, and unnamed rows are set aside so that they do not disturb the
    // order comparison that follows.
    for (const ClassTableRow &row : EcbClassTable) {
        if (std::find(table.begin(), table.end(), row.ClassId) != table.end()) {
            continue;
        }
        if (std::find(named.begin(), named.end(), row.ClassId) != named.end()) {
            table.push_back(row.ClassId);
        } else {
            tableAdded.push_back(row.ClassId);
        }
    }
    EXPECT_EQ(named, table);
    // A row without a name in the sources is accepted only if its id is in this release's module
    // list, to which the overlay's added classes were appended.
    for (uint32_t classId : tableAdded) {
        EXPECT_NE(std::find(added.begin(), added.end(), classId), added.end()) << std::hex << classId;
    }
}

TEST_F(ConfigZero, ModuleAndChannels)
{
    // Fatal on purpose: the next line takes element 0.
    ASSERT_EQ(ConfigModules(Root()).size(), 1u);
    const ConfigModuleRecord &module = ConfigModules(Root())[0];
    ANSI_STRING name = ModuleName(module);
    // The name is a counted string, so it is built from buffer and length and does not rely on a
    // terminating zero.
    EXPECT_EQ(std::string(name.Buffer, name.Length), "tavrin-sensor");
    EXPECT_EQ(ModuleNameSuffix(module).Length, 0);
    EXPECT_EQ(module.Kind, 1);
    std::vector<uint32_t> classes;
    for (const ConfigU32 &id : ModuleClassIds(module)) {
        classes.push_back(id.Value);
    }
    EXPECT_EQ(classes, InRelease(MODULE_CLASSES, "moduleClasses"));
    // Pins the number apart from the overlay. The comparison above takes its expected list from
    // the overlay, so a class dropped there by mistake could vanish from both sides unnoticed.
    EXPECT_EQ(classes.size(), kEarlierRelease ? 44u : 45u);

    std::vector<uint32_t> channels;
    for (const ConfigChannelRecord &channel : ConfigChannels(Root())) {
        channels.push_back(channel.Channel);
        EXPECT_EQ(channel.MinimumVersion, 0u);
    }
    EXPECT_EQ(channels, (std::vector<uint32_t>{12, 16, 17, 18, 19, 20, 59, 211, 212}));
}

TEST_F(ConfigZero, SingletonsAndTheirBlocks)
{
    auto singletons = ConfigSingletons(Root());
    // The order is part of the expectation, because singletons are addressed by index; the cloud
    // endpoint test takes entry 1, class 0x3EE, for its settings.
    EXPECT_EQ(ClassIds(singletons), (std::vector<uint32_t>{0x800003ED, 0x3EE, 0x40E, 0x3FC, 0x402}));
    ASSERT_EQ(singletons.size(), 5u);
    // Each block starts with its component's version; sizes are those of the block formats.
    EXPECT_EQ(BlockU32(singletons[0], 0), 4u);
    EXPECT_EQ(ComponentBlock(singletons[0]).size(), 42u);
    EXPECT_EQ(BlockU32(singletons[1], 0), 5u);
    EXPECT_EQ(ComponentBlock(singletons[1]).size(), 44u);
    // Index 0 is the first restricted interface of the bus, which BusComponents pins to class
    // 0x800003FD, interface 2000.
    EXPECT_EQ(Pushed(PushedInterfaces(singletons[1])), std::vector<uint16_t>{0});
    EXPECT_TRUE(ComponentBlock(singletons[2]).empty());
    EXPECT_EQ(BlockU32(singletons[3], 0), 1u);
    // This block varies in size: 8 bytes of version and entry count, then 16 bytes per entry. With
    // a count of 3 it must be 8 + 48 = 56 bytes.
    EXPECT_EQ(ComponentBlock(singletons[3]).size(), 8u + 16 * BlockU32(singletons[3], 4));
    EXPECT_EQ(BlockU32(singletons[4], 0), 7u);
    EXPECT_EQ(ComponentBlock(singletons[4]).size(), 14u);
}

TEST_F(ConfigZero, CloudEndpointAndPinsAreTheBuildSettings)
{
    const ConfigComponentRecord &communications = ConfigSingletons(Root())[1];
    // The fields follow each other without padding: the name's byte length at 12, its pointer at
    // 14, the port at 14 + 8 = 22, the number of pins at 24 and the pointer to the pins at 26.
    uint16_t nameLength = BlockU16(communications, 12);
    EXPECT_EQ(Utf16(BlockPointer(communications, 14), nameLength), TAVRIN_TEST_CLOUD_HOST);
    EXPECT_EQ(BlockU16(communications, 22), TAVRIN_TEST_CLOUD_PORT);
    ASSERT_EQ(BlockU16(communications, 24), 1);
    const uint8_t *pin = BlockPointer(communications, 26);
    // The pin is the test cloud's certificate: its DER length and SHA-256 as openssl and
    // sha256sum see them, with a chain of one.
    std::string command = std::string("openssl x509 -in ") + TAVRIN_TEST_CLOUD_CERTIFICATE_FILE +
                          " -outform der | sha256sum; openssl x509 -in " +
                          TAVRIN_TEST_CLOUD_CERTIFICATE_FILE + " -outform der | wc -c";
    // The shell runs two pipelines one after the other, so the output is the digest, a dash for
    // standard input, and then the byte count.
    FILE *output = popen(command.c_str(), "r");
    ASSERT_NE(output, nullptr);
    char digestText[65] = {};
    unsigned derLength = 0;
    // The width of 64 is the length of a SHA-256 in hexadecimal and leaves the last of the 65
    // bytes for the zero. Both conversions must succeed before the values are used.
    ASSERT_EQ(fscanf(output, "%64s - %u", digestText, &derLength), 2);
    pclose(output);
    // A pin record is packed as well: three 16-bit values at 0, 2 and 4, then at 6 the pointer to
    // the digest, which is already an address after the fix-up.
    uint16_t pinDer, pinChain, pinDigestLength;
    std::memcpy(&pinDer, pin, 2);
    std::memcpy(&pinChain, pin + 2, 2);
    std::memcpy(&pinDigestLength, pin + 4, 2);
    const uint8_t *digest;
    std::memcpy(&digest, pin + 6, sizeof(digest));
    EXPECT_EQ(pinDer, derLength);
    EXPECT_EQ(pinChain, 1);
    // Fatal, because the loop below reads 32 bytes through the digest pointer.
    ASSERT_EQ(pinDigestLength, 32);
    std::string digestHex;
    for (int i = 0; i < 32; i++) {
        char byte[3];
        // Lower case and two digits per byte, as sha256sum prints it; otherwise equal digests
        // would compare as different text.
        snprintf(byte, sizeof(byte), "%02x", digest[i]);
        digestHex += byte;
    }
    EXPECT_EQ(digestHex, digestText);
}

TEST_F(ConfigZero, BusComponents)
{
    const BusDescription &bus = Root().Bus;
    auto restricted = ConfigRestrictedInterfaces(bus);
    // The position of these two entries is what components refer to: a pushed index of 0 means the
    // first, an index of 1 the second.
    ASSERT_EQ(restricted.size(), 2u);
    EXPECT_EQ(restricted[0].ClassId, 0x800003FDu);
    EXPECT_EQ(restricted[0].InterfaceId, 2000u);
    EXPECT_EQ(restricted[1].ClassId, 0x800003EDu);
    EXPECT_EQ(restricted[1].InterfaceId, 2001u);

    // Communications, the network policy manager, the route source and the kernel-link source take
    // the Uid state; the telemetry source does not.
    auto sources = ConfigEventSources(bus);
    const uint32_t sourceClasses[] = {0x3EE, 0x417, 0x01000401, 0x01000400, 0x446};
    EXPECT_EQ(ClassIds(sources), InRelease(sourceClasses, "eventSources"));
    for (const auto &source : sources) {
        // The expected list depends on the class, not on the position, so the check holds as well
        // for a release whose overlay changes the set of sources.
        EXPECT_EQ(Pushed(PushedInterfaces(source)),
                  source.ClassId != 0x446 ? std::vector<uint16_t>{0} : std::vector<uint16_t>{})
            << source.ClassId;
    }

    auto receivers = ConfigReceivers(bus);
    EXPECT_EQ(ClassIds(receivers), InRelease(RECEIVER_CLASSES, "receivers"));
    // Fatal and independent of the overlay, like the class count of the module; it also covers the
    // fixed index 6 used further down.
    ASSERT_EQ(receivers.size(), kEarlierRelease ? 30u : 32u);
    for (size_t i = 0; i < receivers.size(); i++) {
        // Communications, the network policy manager and the kill-process actor take the Uid state.
        uint32_t classId = receivers[i].ClassId;
        bool pushes = classId == 0x3EE || classId == 0x417 || classId == 0x04000414;
        EXPECT_EQ(Pushed(PushedInterfaces(receivers[i])),
                  pushes ? std::vector<uint16_t>{0} : std::vector<uint16_t>{})
            << i;
    }
    // The constant enhancer writes field 503 with its 32-byte text; the time-stamp enhancers
    // write fields 1, 1 and 736.
    const ConfigComponentRecord &constant = receivers[6];
    EXPECT_EQ(BlockU16(constant, 0), 1);
    EXPECT_EQ(BlockU16(constant, 2), 503);
    ASSERT_EQ(BlockU16(constant, 4), 32);
    // With a four-digit release number this is 10 + 4 + 2 = 16 characters, or 32 bytes in UTF-16,
    // which is the length required just above. A number with more or fewer digits would break that
    // expectation.
    std::string text = "1007.8.000" RELEASE_NUMBER_TEXT ".1";
    // The text is plain ASCII, so widening it character by character gives the right UTF-16.
    EXPECT_EQ(Utf16(BlockPointer(constant, 6), 32), std::u16string(text.begin(), text.end()));
    std::vector<uint16_t> stamped;
    for (const ConfigComponentRecord &receiver : receivers) {
        // Picked by class rather than by index; the fields are collected in receiver order, so
        // swapping the enhancers would be noticed.
        if (receiver.ClassId == 0x080003EE) {
            stamped.push_back(BlockU16(receiver, 2));
        }
    }
    EXPECT_EQ(stamped, (std::vector<uint16_t>{1, 1, 736}));

    // The pass-all filter, a tag filter and a multi-filter, both given the model's queries
    // (restricted interface 1).
    std::span<const ConfigComponentRecord> filters = ConfigFilters(bus);
    EXPECT_EQ(ClassIds(filters), (std::vector<uint32_t>{0x020003E9, 0x02000409, 0x02000412}));
    // Starts at 1 because the first filter, which passes everything, is not expected to take the
    // model's queries.
    for (size_t i = 1; i < filters.size(); i++) {
        std::span<const ConfigU16> pushed = PushedInterfaces(filters[i]);
        ASSERT_EQ(pushed.size(), 1U);
        EXPECT_EQ(pushed[0].Value, 1);
    }
}

TEST_F(ConfigZero, EventIdsAndTheirTypes)
{
    const BusDescription &bus = Root().Bus;
    const EventInfoManifest &manifest = Root().Manifest;
    std::vector<uint32_t> routed, types;
    for (const ConfigU32 &id : ConfigRoutedEventIds(bus)) {
        routed.push_back(id.Value);
    }
    for (const EventTypeEntry &type : ManifestEventTypes(manifest)) {
        types.push_back(type.EventId);
    }
    std::vector<uint32_t> expected(std::begin(EVENT_IDS), std::end(EVENT_IDS));
    // Checks the list in this test itself, so that an id lost while editing it is not put down to
    // the configuration.
    EXPECT_EQ(expected.size(), 234u);
    EXPECT_EQ(routed, expected);
    EXPECT_EQ(types, expected);

    // Every type ends with the eight common fields, optional, the two flagged ones serialised only
    // on request; one type puts 667 first. Field numbers are the field ids, except in the two
    // types that number their fields from 1 to 9.
    const std::array<uint16_t, 8> tail = {503, 600, 667, 702, 716, 878, 910, 1440};
    // The same eight ids as above with 667 moved to the front, for event 0x3100011A alone.
    const std::array<uint16_t, 8> tail11A = {667, 503, 600, 702, 716, 878, 910, 1440};
    for (const EventTypeEntry &type : ManifestEventTypes(manifest)) {
        auto fields = EventTypeFields(type);
        const std::array<uint16_t, 8> &expectedTail = type.EventId == 0x3100011A ? tail11A : tail;
        // Must stop the test, since the subtraction of the two sizes in the loop is unsigned and
        // would wrap around for a type with fewer than eight fields.
        ASSERT_GE(fields.size(), tail.size()) << std::hex << type.EventId;
        bool numberedFromOne = type.EventId == 0x300000B6 || type.EventId == 0x300000B7;
        for (size_t i = 0; i < fields.size(); i++) {
            const EventFieldEntry &field = fields[i];
            if (numberedFromOne) {
                EXPECT_GE(field.ProtobufNumber, 1);
                EXPECT_LE(field.ProtobufNumber, 9);
            } else {
                EXPECT_EQ(field.ProtobufNumber, field.FieldId) << std::hex << type.EventId;
            }
            // Counts from the end of the list. In a type of 14 fields the tail starts at i = 6,
            // which is compared with entry 0, field 503, and ends at i = 13 with entry 7, field
            // 1440.
            if (i >= fields.size() - tail.size()) {
                uint16_t id = expectedTail[i - (fields.size() - tail.size())];
                EXPECT_EQ(field.FieldId, id) << std::hex << type.EventId;
                // Common fields carry flag value 1; the two that are serialised only on request,
                // 702 and 1440, have a second bit set as well, which makes 3.
                EXPECT_EQ(field.Flags, id == 702 || id == 1440 ? 3 : 1) << std::hex << type.EventId;
            }
        }
    }
    // The fields a type has of its own, ahead of the common tail. An empty list stands for an
    // event that consists of the tail alone.
    struct Core {
        uint32_t Id;
        std::vector<uint16_t> Fields;
    };
    const Core cores[] = {
        {0x308000AA, {1, 49, 15, 127, 128, 129}},
        {0x3080038D, {1, 49, 15, 127, 128, 129}},
        {0x30800126, {}},
        {0x3080018B, {311, 312}},
        {0x308000EF, {140, 141, 142, 143, 144, 145, 146}},
        {0x308002B1, {668}},
    };
    for (const Core &core : cores) {
        const EventTypeEntry *type = FindEventType(manifest, core.Id);
        ASSERT_NE(type, nullptr);
        // The exact count rules out surplus fields between the two parts: 0x308002B1 has one field
        // of its own, so 1 + 8 = 9. It also keeps the indexing below within the type's list.
        ASSERT_EQ(type->FieldCount, core.Fields.size() + tail.size()) << std::hex << core.Id;
        for (size_t i = 0; i < core.Fields.size(); i++) {
            EXPECT_EQ(EventTypeFields(*type)[i].FieldId, core.Fields[i]) << std::hex << core.Id;
            // A type's own fields have no flags, unlike those of the tail.
            EXPECT_EQ(EventTypeFields(*type)[i].Flags, 0) << std::hex << core.Id;
        }
    }
    struct FieldType {
        uint16_t Id, Type, Wire;
    };
    // A sample that ties field types to their wire form: type 1 travels as fixed 64 bits, type 3
    // as fixed 32 bits, types 2, 8, 11, 12 and 39 as varints, and the types 0xA006 and 0xD01F with
    // a length in front.
    const FieldType fieldTypes[] = {
        {1, 1, WIRE_FIXED64},
        {49, 8, WIRE_VARINT},
        {15, 0xA006, WIRE_LENGTH_DELIMITED},
        {127, 8, WIRE_VARINT},
        {140, 3, WIRE_FIXED32},
        {144, 2, WIRE_VARINT},
        {311, 11, WIRE_VARINT},
        // The cloud link's connected report: times, tries, path and the containment flag.
        {477, 1, WIRE_FIXED64},
        {478, 1, WIRE_FIXED64},
        {479, 8, WIRE_VARINT},
        {480, 8, WIRE_VARINT},
        {601, 12, WIRE_VARINT},
        {600, 0xD01F, WIRE_LENGTH_DELIMITED},
        {878, 39, WIRE_VARINT},
        {910, 12, WIRE_VARINT},
        {1440, 8, WIRE_VARINT},
    };
    for (const FieldType &field : fieldTypes) {
        const FIELD_DATA *data = GetFieldData(manifest, field.Id);
        // Looked up by field id, and fatal when absent, as the entry is dereferenced right after.
        ASSERT_NE(data, nullptr) << field.Id;
        EXPECT_EQ(data->FieldType, field.Type) << field.Id;
        EXPECT_EQ(data->WireType, field.Wire) << field.Id;
        EXPECT_EQ(data->IdClass, ID_CLASS_ORDINARY) << field.Id;
    }
}

TEST_F(ConfigZero, RoutesReachTheirReceivers)
{
    const BusDescription &bus = Root().Bus;
    ASSERT_GT(bus.DispatchCount, 0);
    const ConfigRouteEntry *loaded = FindRoute(bus, 0x308000AA);
    ASSERT_NE(loaded, nullptr);
    ASSERT_EQ(loaded->ItemCount, 1);
    // A route does not name receivers directly. Its item is an index into the filter lists, and
    // the node found there names a filter and holds the branch taken when that filter passes the
    // event.
    const ConfigFilterListNode &node = ConfigFilterLists(bus)[RouteItems(*loaded)[0].Value];
    EXPECT_EQ(ConfigFilters(bus)[node.FilterIndex].ClassId, 0x020003E9u);
    std::vector<uint32_t> receivers;
    for (const ConfigDispatchItem &item : BranchItems(node.Pass)) {
        ASSERT_EQ(item.Kind, DISPATCH_SYNCHRONOUS);
        // Two steps: the item's index selects a dispatch, and the dispatch holds the index of the
        // receiver. The classes come out in the order of the branch, which the expectation below
        // fixes.
        receivers.push_back(ConfigReceivers(bus)[ConfigDispatches(bus)[item.Index].ReceiverIndex].ClassId);
    }
    // The constant enhancer (the configuration's name), Communications, ConfigState and the
    // ConfigurationLoaded actor.
    EXPECT_EQ(receivers, (std::vector<uint32_t>{0x080003EA, 0x3EE, 0x41D, 0x040003EE}));
    // The agent's reports and its connection changes go to the cloud, named by the constant enhancer
    // first; content delivery reaches the download actor and the channel processor; the connection
    // report also brings the billing events.
    const struct {
        uint32_t EventId;
        std::vector<uint32_t> Receivers;
    } routes[] = {
        {0x338000AC, {0x080003EA, 0x3EE}},
        {0x3200014E, {0x080003EA, 0x3EE}},
        {0x308000EF, {0x080003EA, 0x3EE}},
        {0x308002B1, {0x080003EA, 0x3EE}},
        {0x3080021F, {0x080003EA, 0x3EE}},
        {0x32000139, {0x080003EA, 0x3EE, 0x040003EF, 0x0400043E}},
        {0x308000AD, {0x040003EF}},
        {0x308001D2, {0x40E}},
        {0x30800550, {0x40E}},
        {0x308001D1, {0x41D, 0x3EE}},
        // Collection requests reach the instance-metadata actor; its events go to the cloud.
        {0x310003CA, {0x0400043E}},
        {0x308003CB, {0x3EE}},
        {0x3080053E, {0x3EE}},
        {0x3080055F, {0x3EE}},
    };
    // Follows the same path as above for each event. The route must have exactly one item, and the
    // receivers of its pass branch must match in order, so a receiver that has to run before
    // another cannot slip behind it.
    for (const auto &route : routes) {
        const ConfigRouteEntry *entry = FindRoute(bus, route.EventId);
        ASSERT_NE(entry, nullptr) << std::hex << route.EventId;
        ASSERT_EQ(entry->ItemCount, 1) << std::hex << route.EventId;
        const ConfigFilterListNode &sent = ConfigFilterLists(bus)[RouteItems(*entry)[0].Value];
        std::vector<uint32_t> classes;
        for (const ConfigDispatchItem &item : BranchItems(sent.Pass)) {
            classes.push_back(ConfigReceivers(bus)[ConfigDispatches(bus)[item.Index].ReceiverIndex].ClassId);
        }
        EXPECT_EQ(classes, route.Receivers) << std::hex << route.EventId;
    }
    // The container requests reach the container actor off the thrower's thread; its replies and
    // the enriched container process go to the cloud.
    const struct {
        uint32_t EventId;
        ConfigDispatchKind Kind;
        uint32_t ClassId;
    } container[] = {{0x3100051E, DISPATCH_DEFERRED, 0x0400044B}, {0x3080052A, DISPATCH_DEFERRED, 0x0400044B},
                     {0x3080052E, DISPATCH_DEFERRED, 0x0400044B}, {0x30800531, DISPATCH_DEFERRED, 0x0400044B},
                     {0x3100051F, DISPATCH_SYNCHRONOUS, 0x3EE},   {0x3080052B, DISPATCH_SYNCHRONOUS, 0x3EE},
                     {0x3080052F, DISPATCH_SYNCHRONOUS, 0x3EE},   {0x30800532, DISPATCH_SYNCHRONOUS, 0x3EE}};
    const std::set<uint32_t> absent = AbsentClasses();
    for (const auto &expected : container) {
        const ConfigRouteEntry *route = FindRoute(bus, expected.EventId);
        ASSERT_NE(route, nullptr) << std::hex << expected.EventId;
        // The class stays in the expected table for both releases; where the overlay drops it, the
        // event must still have a route entry, only with no items in it.
        if (absent.count(expected.ClassId) != 0) {
            // A release without the container actor routes its requests nowhere.
            EXPECT_EQ(route->ItemCount, 0) << std::hex << expected.EventId;
            continue;
        }
        ASSERT_EQ(route->ItemCount, 1) << std::hex << expected.EventId;
        const ConfigFilterListNode &node = ConfigFilterLists(bus)[RouteItems(*route)[0].Value];
        // Exactly one dispatch is allowed, since only the first item of the branch is looked at.
        ASSERT_EQ(node.Pass.ItemCount, 1);
        const ConfigDispatchItem &item = BranchItems(node.Pass)[0];
        // Requests to the container actor must be deferred, while events bound for the cloud are
        // dispatched synchronously. Reaching the right receiver with the wrong kind would still
        // fail here.
        EXPECT_EQ(item.Kind, expected.Kind) << std::hex << expected.EventId;
        EXPECT_EQ(ConfigReceivers(bus)[ConfigDispatches(bus)[item.Index].ReceiverIndex].ClassId,
                  expected.ClassId)
            << std::hex << expected.EventId;
    }
}
} // namespace

namespace {
// The first row of the class decides. A row whose factory is the placeholder NotBuiltFactory means
// not built, and so does a class with no row at all.
bool IsBuilt(uint32_t classId)
{
    for (const ClassTableRow &row : EcbClassTable) {
        if (row.ClassId == classId) {
            return row.Factory != NotBuiltFactory;
        }
    }
    return false;
}

std::vector<uint32_t> Built(const std::vector<uint32_t> &classes)
{
    std::vector<uint32_t> built;
    // Keeps order and repeats, so the results can be compared directly with the embedded lists, in
    // which the remaining components must have kept their relative order.
    std::copy_if(classes.begin(), classes.end(), std::back_inserter(built), IsBuilt);
    return built;
}

std::vector<uint32_t> SourceClasses(const ConfigRoot &root)
{
    std::vector<uint32_t> classes;
    for (const ConfigEventSourceRecord &source : ConfigEventSources(root.Bus)) {
        classes.push_back(source.ClassId);
    }
    return classes;
}
} // namespace

// The program carries ConfigZero without the components it does not build yet, and with every
// one it does, so it starts with each of those.
TEST_F(EmbeddedConfigZero, IsTheWholeConfigurationLessTheComponentsNotBuilt)
{
    // A second blob next to the fixture's: m_Blob holds the program's form and this one the full
    // form it is measured against.
    void *whole = ReadWholeConfigZero();
    ASSERT_NE(whole, nullptr);
    const ConfigRoot &all = *GetConfigRoot(whole);
    // The expected side is worked out from the class table, so the check fails in both directions:
    // when a built component is missing from the embedded form and when one that is not built is
    // still in it.
    EXPECT_EQ(ClassIds(ConfigSingletons(Root())), Built(ClassIds(ConfigSingletons(all))));
    EXPECT_EQ(SourceClasses(Root()), Built(SourceClasses(all)));
    EXPECT_EQ(ClassIds(ConfigReceivers(Root().Bus)), Built(ClassIds(ConfigReceivers(all.Bus))));
    EXPECT_EQ(ClassIds(ConfigFilters(Root().Bus)), Built(ClassIds(ConfigFilters(all.Bus))));
    // A restricted interface also names a class, and components refer to these entries by index,
    // so each entry left in the embedded form has to belong to a class that is built.
    for (const ConfigRestrictedInterface &restricted : ConfigRestrictedInterfaces(Root().Bus)) {
        EXPECT_TRUE(IsBuilt(restricted.ClassId)) << std::hex << restricted.ClassId;
    }
    // The event types stay whole.
    EXPECT_EQ(Root().Manifest.EventTypeCount, all.Manifest.EventTypeCount);
    // The fixture frees only m_Blob, so this test has to release the whole configuration itself.
    FreePool(whole, CONFIG_BLOB_POOL_TAG);
}
