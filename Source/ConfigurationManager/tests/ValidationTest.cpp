// ValidateAndFixUpConfig: one case per rule. Blobs are compiled from the sample source and then
// damaged in one field, found through a fixed-up copy; each refusal must carry its message.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ConfigSample.h"
#include "ConfigValidate.h"
#include "Trace.h"
#include "TraceLogCapture.h"

namespace {
using Blob = std::vector<uint8_t>;

// The blob in a heap block of exactly its size, so the sanitizers see any access past it.
struct HeapBlob {
    // An empty blob still gets one byte, because malloc(0) may return null. Size is declared
    // before Bytes and so is initialised first, which lets the allocation use it.
    explicit HeapBlob(const Blob &bytes)
        : Size(bytes.size()), Bytes(static_cast<uint8_t *>(std::malloc(Size + !Size)))
    {
        std::memcpy(Bytes, bytes.data(), Size);
    }
    ~HeapBlob() { std::free(Bytes); }
    // A copy would free the same block twice.
    HeapBlob(const HeapBlob &) = delete;
    HeapBlob &operator=(const HeapBlob &) = delete;
    // Validation writes pointers over the slots in Bytes, so a block serves for one call; each
    // check starts from a new HeapBlob.
    STATUS Validate() { return ValidateAndFixUpConfig(Bytes, Size); }
    size_t Size;
    // Owned by this struct and freed in its destructor.
    uint8_t *Bytes;
};

// Eight lower-case digits with leading zeros, as the validator's messages print sizes and offsets:
// 33 becomes 00000021.
std::string Hex8(uint32_t value)
{
    char text[16];
    snprintf(text, sizeof(text), "%08x", value);
    return text;
}

// Offsets of the stored chain's slots, in chain order.
std::vector<uint32_t> ChainSlots(const Blob &blob)
{
    // A stored slot is 64 bits: the low half is the offset of its target, the high half the
    // distance to the next slot, with 0 at the end of the chain. This works only on a blob that
    // has not been fixed up, because pointers then replace both halves.
    std::vector<uint32_t> slots;
    uint32_t position = CONFIG_FIRST_SLOT_OFFSET;
    for (;;) {
        slots.push_back(position);
        uint32_t distance = uint32_t(GetAt<uint64_t>(blob, position) >> 32);
        if (distance == 0) {
            return slots;
        }
        position += distance;
    }
}

// Takes the slot at `slot` out of the chain: its predecessor links straight to its successor.
void Unlink(Blob &blob, uint32_t slot)
{
    std::vector<uint32_t> slots = ChainSlots(blob);
    // Only slots with a neighbour on both sides can be taken out; the first and the last end in
    // the failure below. With slots at 100, 108 and 120, removing 108 changes the distance stored
    // at 100 from 8 to 20.
    for (size_t i = 1; i + 1 < slots.size(); i++) {
        if (slots[i] == slot) {
            uint64_t before = GetAt<uint64_t>(blob, slots[i - 1]);
            uint64_t distance = uint64_t(slots[i + 1] - slots[i - 1]) << 32;
            // The predecessor keeps its own target in the low half. The removed slot's bytes stay
            // as they are, but no walk of the chain reaches them any more.
            PutAt<uint64_t>(blob, slots[i - 1], uint32_t(before) | distance);
            return;
        }
    }
    FAIL() << "no slot at " << slot;
}

// Changes only the distance to the next slot and keeps the target, so a test damages one property
// at a time.
void SetHigh(Blob &blob, uint32_t slot, uint32_t high)
{
    PutAt<uint64_t>(blob, slot, uint64_t(high) << 32 | uint32_t(GetAt<uint64_t>(blob, slot)));
}

// One damage to the sample blob and the message its refusal must log.
struct RefusalCase {
    // Shown by SCOPED_TRACE, to tell which case of a loop failed.
    const char *Name;
    // Receives a private copy of the sample, which it may also resize.
    std::function<void(Blob &)> Damage;
    // Must appear exactly once in the captured trace.
    std::string Message;
};

// Holds the sample in two forms: m_Sample as compiled, which the tests copy and damage, and m_Copy
// with its pointers in place, which serves to find where a field lies.
class Validation : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Trace.emplace(TRACE_ERROR);
        m_Sample = CompileSample(SampleConfigSource());
        m_Copy = std::make_unique<FixedUpCopy>(m_Sample);
        ASSERT_TRUE(m_Copy->Valid());
    }
    void TearDown() override
    {
        // Ends any injected allocation failure, so that it cannot reach the next test.
        PoolFaults::Reset();
        m_Trace.reset();
    }
    const ConfigRoot &Root() const { return m_Copy->Root(); }
    // Turns the address of a field in the fixed-up copy into its offset. The same offset is valid
    // in m_Sample, because fix-up changes slot contents and moves nothing.
    uint32_t At(const void *field) const { return m_Copy->OffsetOf(field); }

    // Each call starts from the undamaged sample and a new capture, so cases do not influence each
    // other.
    void ExpectRefused(const std::function<void(Blob &)> &damage, const std::string &message)
    {
        m_Trace.emplace(TRACE_ERROR);
        Blob damaged = m_Sample;
        damage(damaged);
        // Allocated after the damage, so a blob that was cut short gets a block of its new size.
        HeapBlob blob(damaged);
        EXPECT_EQ(blob.Validate(), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(m_Trace->Count(message), 1u) << m_Trace->Text();
        m_Trace.reset();
    }

    std::optional<TraceLogCapture> m_Trace;
    // Never changed after SetUp; tests damage copies of it.
    Blob m_Sample;
    std::unique_ptr<FixedUpCopy> m_Copy;
};

// Walks the chain in the stored blob and compares each slot with the pointer that validation put
// at the same offset.
TEST_F(Validation, FixesEverySlotUpToItsTarget)
{
    HeapBlob blob(m_Sample);
    ASSERT_EQ(blob.Validate(), STATUS_SUCCESS);
    size_t nulls = 0;
    for (uint32_t slot : ChainSlots(m_Sample)) {
        // Read from m_Sample, because in the validated block the pointer has already replaced the
        // target offset.
        uint32_t target = uint32_t(GetAt<uint64_t>(m_Sample, slot));
        uint8_t *pointer;
        // Copied byte by byte, so the slot need not be aligned for a pointer.
        std::memcpy(&pointer, blob.Bytes + slot, sizeof(pointer));
        EXPECT_EQ(pointer, target == 0 ? nullptr : blob.Bytes + target) << slot;
        nulls += target == 0;
    }
    // A slot whose low half is 0 becomes a null pointer (the module's empty suffix is one).
    EXPECT_GT(nulls, 0u);
    EXPECT_EQ(GetAt<uint64_t>(m_Sample, At(&ConfigModules(Root())[0].Suffix)) & 0xFFFFFFFF, 0u);
    EXPECT_EQ(m_Trace->Text(), "");
}

// Damages the header fields and the first slot one at a time.
TEST_F(Validation, RefusesBadHeadersAndChains)
{
    const uint32_t size = uint32_t(m_Sample.size());
    const uint32_t rootSlot = CONFIG_FIRST_SLOT_OFFSET;
    // The limits are tried at their edges. A total size of 33 is refused whether it is the real
    // size or the size field. A target equal to the size is the first offset outside the blob.
    // Slots take 8 bytes, so a distance of 1 or 7 would make the next slot overlap the current
    // one.
    const RefusalCase cases[] = {
        {"33 bytes", [](Blob &b) { b.resize(33); }, "Config too small (00000021 bytes)"},
        {"magic", [](Blob &b) { PutAt<uint32_t>(b, 0, 0x12345678); }, "Invalid magic: 12345678"},
        {"version", [](Blob &b) { PutAt<uint32_t>(b, 4, 9); },
         "Config version mismatch: 00000009 / 0000000a"},
        {"size field above the size", [&](Blob &b) { PutAt<uint32_t>(b, 20, size + 1); },
         "Sizes don't match: " + Hex8(size + 1) + " / " + Hex8(size)},
        {"size field below the header", [](Blob &b) { PutAt<uint32_t>(b, 20, 33); },
         "Config too small (00000021 bytes)"},
        {"two sub-configurations", [](Blob &b) { PutAt<uint16_t>(b, 24, 2); }, "SubConfigCount != 1: 2"},
        {"target at the size", [&](Blob &b) { PutAt<uint32_t>(b, rootSlot, size); },
         "Low offset too large: " + Hex8(size)},
        {"distance 1", [&](Blob &b) { SetHigh(b, rootSlot, 1); }, "Bad high offset: 00000001"},
        {"distance 7", [&](Blob &b) { SetHigh(b, rootSlot, 7); }, "Bad high offset: 00000007"},
        {"distance size - 8", [&](Blob &b) { SetHigh(b, rootSlot, size - 8); },
         "Bad high offset: " + Hex8(size - 8)},
    };
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.Name);
        ExpectRefused(c.Damage, c.Message);
    }
}

// A slot that starts inside the blob but ends outside it is refused too: 7 bytes remain where 8
// are needed.
TEST_F(Validation, NextSlotMustLieWhollyInsideTheBlob)
{
    const uint32_t size = uint32_t(m_Sample.size());
    // The next slot would start 7 bytes before the end.
    uint32_t distance = size - 7 - CONFIG_FIRST_SLOT_OFFSET;
    Blob damaged = m_Sample;
    // This distance gets past the check that logs a bad high offset; the refusal comes from the
    // check of the resulting address.
    SetHigh(damaged, CONFIG_FIRST_SLOT_OFFSET, distance);
    HeapBlob blob(damaged);
    ASSERT_EQ(blob.Validate(), STATUS_UNSUCCESSFUL);
    // The message holds an address inside this very block, so it can be built only once the block
    // exists, and ExpectRefused cannot be used here.
    char expected[64];
    snprintf(expected, sizeof(expected), "Next pointer out of valid range: %p",
             static_cast<void *>(blob.Bytes + CONFIG_FIRST_SLOT_OFFSET + distance));
    EXPECT_EQ(m_Trace->Count(expected), 1u) << m_Trace->Text();
}

TEST_F(Validation, SizeFieldBoundsEveryCheck)
{
    // Bytes past the size field are accepted and ignored...
    Blob longer = m_Sample;
    // The size field keeps its old value, so the 64 added bytes lie outside the configuration
    // although they are in the block.
    longer.resize(longer.size() + 64, 0xEE);
    HeapBlob accepted(longer);
    EXPECT_EQ(accepted.Validate(), STATUS_SUCCESS);

    // ...and no slot may point into them.
    PutAt<uint32_t>(longer, CONFIG_FIRST_SLOT_OFFSET, uint32_t(m_Sample.size()) + 8);
    // The target is 8 bytes past the size field and still inside the allocated block, so comparing
    // it with the block's size would let it through.
    HeapBlob refused(longer);
    EXPECT_EQ(refused.Validate(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(m_Trace->Count("Low offset too large: " + Hex8(uint32_t(m_Sample.size()) + 8)), 1u)
        << m_Trace->Text();
}

// Covers the checks made on the structures themselves, beyond the header and the slot chain.
TEST_F(Validation, RefusesStructuresThatLeaveTheBlobOrPointNowhere)
{
    const BusDescription &bus = Root().Bus;
    const ConfigFilterListNode &node1 = ConfigFilterLists(bus)[1];
    // Index cases use the count itself, the first invalid value, as in receiver 3 / 3. Counts of
    // 0xFFFF make a list run past the end. The unlinked slot keeps a good target, but is refused
    // because it is no longer part of the chain. Byte totals must equal what the items need, as in
    // 3 / 4. Field data takes three words for each of 701 entries, so 2104 words leave one over.
    const RefusalCase cases[] = {
        {"receiver list", [&](Blob &b) { PutAt<uint16_t>(b, At(&bus.ReceiverCount), 0xFFFF); },
         "Config list out of range: receivers"},
        {"event field list",
         [&](Blob &b) { PutAt<uint16_t>(b, At(&ManifestEventTypes(Root().Manifest)[0].FieldCount), 0xFFFF); },
         "Config list out of range: event fields"},
        {"routes", [&](Blob &b) { PutAt<uint16_t>(b, At(&bus.RoutedEventCount), 0xFFFF); },
         "Config list out of range: routed event ids"},
        {"configuration block",
         [&](Blob &b) { PutAt<uint16_t>(b, At(&ConfigSingletons(Root())[0].BlockSize), 0xFFFF); },
         "Config list out of range: configuration block"},
        {"list pointer outside the chain",
         [&](Blob &b) { Unlink(b, At(&ConfigEventSources(bus)[0].PushedInterfaces)); },
         "Config list out of range: pushed interfaces"},
        {"receiver index",
         [&](Blob &b) { PutAt<uint16_t>(b, At(&ConfigDispatches(bus)[2].ReceiverIndex), 3); },
         "Config index out of range: receiver 3 / 3"},
        {"filter index", [&](Blob &b) { PutAt<uint16_t>(b, At(&node1.FilterIndex), 2); },
         "Config index out of range: filter 2 / 2"},
        {"dispatch entry index",
         [&](Blob &b) { PutAt<uint16_t>(b, At(&BranchItems(node1.Pass)[0].Index), 3); },
         "Config index out of range: dispatch entry 3 / 3"},
        {"nested filter list index",
         [&](Blob &b) { PutAt<uint16_t>(b, At(&BranchItems(node1.Pass)[1].Index), 4); },
         "Config index out of range: nested filter list 4 / 4"},
        {"route item index",
         [&](Blob &b) { PutAt<uint16_t>(b, At(&RouteItems(*FindRoute(bus, 0x308000EF))[1]), 4); },
         "Config index out of range: route filter list 4 / 4"},
        {"pushed interface index",
         [&](Blob &b) { PutAt<uint16_t>(b, At(&PushedInterfaces(ConfigReceivers(bus)[2])[1]), 2); },
         "Config index out of range: pushed interface 2 / 2"},
        {"pushed interface bytes",
         [&](Blob &b) { PutAt<uint16_t>(b, At(&ConfigReceivers(bus)[2].PushedInterfaceBytes), 3); },
         "Config list size mismatch: pushed interfaces 3 / 4"},
        {"dispatch item bytes", [&](Blob &b) { PutAt<uint16_t>(b, At(&node1.Fail.ItemBytes), 0); },
         "Config list size mismatch: dispatch items 0 / 4"},
        {"route item bytes",
         [&](Blob &b) { PutAt<uint16_t>(b, At(&FindRoute(bus, 0x308000EF)->ItemBytes), 2); },
         "Config list size mismatch: route items 2 / 4"},
        {"module name without its zero",
         [&](Blob &b) { b[At(ModuleName(ConfigModules(Root())[0]).Buffer) + 13] = 'x'; },
         "Config name not terminated: module name"},
        {"field data words",
         [&](Blob &b) { PutAt<uint16_t>(b, At(&Root().Manifest.FieldDataWords), 3 * 701 + 1); },
         "Config field data words not a multiple of 3: 2104"},
    };
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.Name);
        ExpectRefused(c.Damage, c.Message);
    }
}

TEST_F(Validation, DispatchKindsWithoutAnIndexPass)
{
    // Kind 0 ends a route and kinds above 3 are left to the dispatcher: their index is not used.
    const ConfigFilterListNode &node2 = ConfigFilterLists(Root().Bus)[2];
    // The values lie on both sides of the kinds 1 to 3 that do use an index.
    for (uint16_t kind : {uint16_t(0), uint16_t(4), uint16_t(0xFFFF)}) {
        Blob changed = m_Sample;
        PutAt<uint16_t>(changed, At(&BranchItems(node2.Fail)[0].Kind), kind);
        // As an index this would be far out of range, so success proves that it is not checked for
        // these kinds.
        PutAt<uint16_t>(changed, At(&BranchItems(node2.Fail)[0].Index), 0xFFFF);
        HeapBlob blob(changed);
        EXPECT_EQ(blob.Validate(), STATUS_SUCCESS) << kind;
    }
}

// Running out of memory has a status of its own, distinct from the STATUS_UNSUCCESSFUL of a
// damaged blob.
TEST_F(Validation, ScratchAllocationFailure)
{
    // Set after SetUp, so that the fixture's own copy is not affected. HeapBlob takes its memory
    // from malloc and does not use up the failure, which is left for the validator's slot map.
    PoolFaults::FailNth(1);
    HeapBlob blob(m_Sample);
    EXPECT_EQ(blob.Validate(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(m_Trace->Count("Couldn't allocate the config slot map"), 1u) << m_Trace->Text();
}
} // namespace
