// The compiler's output read back through the agent's own reader: everything the sample source
// says must come back through the accessors, and the stored form must have the blob's shape.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConfigSample.h"
#include "EventManifest.h"

namespace {
// The sample source is compiled once per test into m_Stored, and a fixed-up copy of it is read
// through the agent's accessors. The shape test also reads m_Stored as raw bytes, where pointers
// are still offsets linked into a chain. The other tests go from the root into modules, bus,
// routes and manifest and compare each list, in order, with literal values. The small helpers turn
// spans of records into plain vectors, so that whole lists can be compared at once.
std::string Text(const ANSI_STRING &text)
{
    // The string is built from pointer and length, so a terminating zero is not counted; a null
    // buffer gives an empty string.
    return text.Buffer == nullptr ? std::string() : std::string(text.Buffer, text.Length);
}

// Takes any record with a Value member and widens it to 32 bits, so 16-bit indexes and 32-bit ids
// can be compared in the same way.
template <typename T> std::vector<uint32_t> Values(std::span<const T> items)
{
    std::vector<uint32_t> values;
    for (const T &item : items) {
        values.push_back(item.Value);
    }
    return values;
}

// What Index refers to depends on Kind: an entry of the dispatch table for synchronous and
// deferred items, a filter-list node for a nested list.
struct Dispatch {
    uint16_t Kind;
    uint16_t Index;
    bool operator==(const Dispatch &) const = default;
};

std::vector<Dispatch> Items(const ConfigDispatchBranch &branch)
{
    std::vector<Dispatch> items;
    for (const ConfigDispatchItem &item : BranchItems(branch)) {
        items.push_back(Dispatch{item.Kind, item.Index});
    }
    return items;
}

class RoundTrip : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Stored = CompileSample(SampleConfigSource());
        m_Copy = std::make_unique<FixedUpCopy>(m_Stored);
        // A failed ASSERT here makes GoogleTest skip the test body, so Root() is not used on an
        // invalid copy.
        ASSERT_TRUE(m_Copy->Valid());
    }
    const ConfigRoot &Root() const { return m_Copy->Root(); }

    std::vector<uint8_t> m_Stored;
    std::unique_ptr<FixedUpCopy> m_Copy;
};

TEST_F(RoundTrip, HeaderAndStoredShape)
{
    EXPECT_EQ(GetAt<uint32_t>(m_Stored, 0), 0xEFBEADDEu);
    // Read as a little-endian word the magic is 0xEFBEADDE, so the bytes in the blob run DE AD BE
    // EF. This line pins the byte order.
    EXPECT_EQ(m_Stored[0], 0xDE);
    EXPECT_EQ(GetAt<uint32_t>(m_Stored, 4), 10u);
    EXPECT_EQ(GetAt<uint32_t>(m_Stored, 8), 0x03EF0001u);
    EXPECT_EQ(GetAt<uint32_t>(m_Stored, 12), 9403u);
    EXPECT_EQ(GetAt<uint32_t>(m_Stored, 16), 8u);
    EXPECT_EQ(GetAt<uint32_t>(m_Stored, 20), m_Stored.size());
    // This field is two bytes wide, so the root's slot starts at 26 and is not aligned; raw reads
    // have to go through GetAt.
    EXPECT_EQ(GetAt<uint16_t>(m_Stored, 24), 1u);
    // The root is the last record, and the chain's slots ascend from offset 26 to the end.
    EXPECT_EQ(GetAt<uint32_t>(m_Stored, 26), m_Stored.size() - sizeof(ConfigRoot));
    EXPECT_EQ(m_Copy->OffsetOf(&Root()), m_Stored.size() - sizeof(ConfigRoot));
    uint64_t position = 26;
    size_t slots = 0;
    for (;;) {
        // A stored slot is eight bytes: the low half is the target's offset in the blob, the high
        // half the distance to the next slot. The word 0x0000000800000100 would mean target 0x100
        // and another slot 8 bytes further on. Distance 0 ends the chain.
        uint64_t word = GetAt<uint64_t>(m_Stored, uint32_t(position));
        ASSERT_LT(uint32_t(word), m_Stored.size());
        slots++;
        uint32_t distance = uint32_t(word >> 32);
        if (distance == 0) {
            break;
        }
        // A shorter step would make two slots overlap. The lower bound also makes the walk move
        // forward each time, so the loop must end.
        ASSERT_GE(distance, 8u);
        position += distance;
        // The next round reads eight bytes at the new position, so they are checked against the
        // end of the blob first.
        ASSERT_LE(position + 8, m_Stored.size());
    }
    // Every pointer field of the blob is a slot, null ones included: the header's root slot, 13
    // in the root, 3 in the module record, 2 in each of 7 component records, 1 in each of 2
    // event sources, 2 in each of 4 filter-list nodes, 1 in each of 5 route entries and of 5
    // event types.
    size_t expected = 1 + 13 + 3 + 2 * 7 + 2 + 2 * 4 + 5 + 5;
    // The sum is 51. A new pointer field in any of these records, or another record in the sample,
    // changes the count and has to be added above.
    EXPECT_EQ(slots, expected);
}

TEST_F(RoundTrip, ModulesChannelsAndSingletons)
{
    EXPECT_EQ(Root().Reserved, 48);
    ASSERT_EQ(ConfigModules(Root()).size(), 1u);
    const ConfigModuleRecord &module = ConfigModules(Root())[0];
    EXPECT_EQ(Text(ModuleName(module)), "tavrin-sensor");
    // The name has 13 characters; the stored length is one more, as it counts the terminating
    // zero.
    EXPECT_EQ(module.NameLength, 14);
    EXPECT_EQ(module.SuffixLength, 0);
    // A module without a suffix gives a null buffer, not a pointer to an empty string.
    EXPECT_EQ(ModuleNameSuffix(module).Buffer, nullptr);
    EXPECT_EQ(module.Kind, 1);
    // The ids are not sorted: 0x800003FD stands before 0x01000400.
    EXPECT_EQ(Values(ModuleClassIds(module)),
              (std::vector<uint32_t>{0x3FC, 0x800003FD, 0x01000400, 0x020003E9, 0x040003EE, 0x402}));

    ASSERT_EQ(ConfigChannels(Root()).size(), 2u);
    EXPECT_EQ(ConfigChannels(Root())[0].Channel, 12u);
    EXPECT_EQ(ConfigChannels(Root())[0].MinimumVersion, 0u);
    EXPECT_EQ(ConfigChannels(Root())[1].Channel, 211u);
    EXPECT_EQ(ConfigChannels(Root())[1].MinimumVersion, 3u);

    auto singletons = ConfigSingletons(Root());
    ASSERT_EQ(singletons.size(), 2u);
    EXPECT_EQ(singletons[0].ClassId, 0x3FCu);
    auto block = ComponentBlock(singletons[0]);
    EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.end()), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_TRUE(PushedInterfaces(singletons[0]).empty());
    EXPECT_EQ(singletons[1].ClassId, 0x800003FDu);
    EXPECT_TRUE(ComponentBlock(singletons[1]).empty());
    // A pushed value is a position in the restricted interface list, not an interface id: 1 means
    // the second entry, interface 2001 of class 0x3FC.
    EXPECT_EQ(Values(PushedInterfaces(singletons[1])), (std::vector<uint32_t>{1}));
    // This counts bytes, not entries: one 16-bit index takes 2, and the receiver with two pushes
    // below has 4.
    EXPECT_EQ(singletons[1].PushedInterfaceBytes, 2);
}

TEST_F(RoundTrip, BusComponents)
{
    const BusDescription &bus = Root().Bus;
    auto restricted = ConfigRestrictedInterfaces(bus);
    ASSERT_EQ(restricted.size(), 2u);
    EXPECT_EQ(restricted[0].ClassId, 0x800003FDu);
    EXPECT_EQ(restricted[0].InterfaceId, 2000u);
    EXPECT_EQ(restricted[1].ClassId, 0x3FCu);
    EXPECT_EQ(restricted[1].InterfaceId, 2001u);

    auto sources = ConfigEventSources(bus);
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[0].ClassId, 0x01000400u);
    EXPECT_EQ(Values(PushedInterfaces(sources[0])), (std::vector<uint32_t>{0}));
    EXPECT_EQ(sources[1].ClassId, 0x402u);
    EXPECT_TRUE(PushedInterfaces(sources[1]).empty());

    auto receivers = ConfigReceivers(bus);
    ASSERT_EQ(receivers.size(), 3u);
    EXPECT_EQ(receivers[0].ClassId, 0x040003EEu);
    // Two receivers share this class and differ in their blocks, so a class id does not identify a
    // receiver. Dispatches therefore name receivers by position.
    EXPECT_EQ(receivers[1].ClassId, 0x040003EEu);
    auto block = ComponentBlock(receivers[1]);
    EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.end()), (std::vector<uint8_t>{7, 0, 0, 0}));
    EXPECT_EQ(receivers[2].ClassId, 0x402u);
    EXPECT_EQ(Values(PushedInterfaces(receivers[2])), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(receivers[2].PushedInterfaceBytes, 4);

    auto filters = ConfigFilters(bus);
    ASSERT_EQ(filters.size(), 2u);
    EXPECT_TRUE(ComponentBlock(filters[0]).empty());
    EXPECT_EQ(ComponentBlock(filters[1]).size(), 1u);
    EXPECT_EQ(ComponentBlock(filters[1])[0], 0xAA);
    EXPECT_EQ(Values(PushedInterfaces(filters[1])), (std::vector<uint32_t>{1}));
}

TEST_F(RoundTrip, RoutesAsTrees)
{
    const BusDescription &bus = Root().Bus;
    // One dispatch entry per distinct receiver and value, in the order the routes name them.
    auto dispatches = ConfigDispatches(bus);
    ASSERT_EQ(dispatches.size(), 3u);
    EXPECT_EQ(dispatches[0].ReceiverIndex, 0);
    EXPECT_EQ(dispatches[0].RouteValue, 0u);
    EXPECT_EQ(dispatches[1].ReceiverIndex, 1);
    // The route value needs more than 32 bits, so a cut to a smaller type on the way would show
    // here.
    EXPECT_EQ(dispatches[1].RouteValue, 0x00FB4A0CB5400001u);
    EXPECT_EQ(dispatches[2].ReceiverIndex, 2);
    EXPECT_EQ(dispatches[2].RouteValue, 6u);

    // Every event type is routed, ascending; the two types that share number 0x246 both appear.
    EXPECT_EQ(Values(ConfigRoutedEventIds(bus)),
              (std::vector<uint32_t>{0x300000B6, 0x308000AA, 0x308000EF, 0x30800246, 0x31000246}));

    const ConfigRouteEntry *loaded = FindRoute(bus, 0x308000AA);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->MaxDepth, 1);
    // Route items are positions in the list of filter nodes that all routes share.
    ASSERT_EQ(Values(RouteItems(*loaded)), (std::vector<uint32_t>{0}));
    auto nodes = ConfigFilterLists(bus);
    ASSERT_EQ(nodes.size(), 4u);
    EXPECT_EQ(nodes[0].FilterIndex, 0);
    EXPECT_EQ(Items(nodes[0].Pass),
              (std::vector<Dispatch>{{DISPATCH_SYNCHRONOUS, 0}, {DISPATCH_DEFERRED, 1}}));
    EXPECT_TRUE(Items(nodes[0].Fail).empty());

    const ConfigRouteEntry *error = FindRoute(bus, 0x308000EF);
    ASSERT_NE(error, nullptr);
    // Depth counts nested filter lists: node 1 passes on to node 2, which makes 2, while the route
    // above has a single level.
    EXPECT_EQ(error->MaxDepth, 2);
    EXPECT_EQ(error->ItemBytes, 4);
    // Node 2 is missing here because it is reached through node 1 and is not an item of the route
    // itself. The two 16-bit indexes make the 4 bytes checked above.
    ASSERT_EQ(Values(RouteItems(*error)), (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(nodes[1].FilterIndex, 1);
    EXPECT_EQ(Items(nodes[1].Pass),
              (std::vector<Dispatch>{{DISPATCH_SYNCHRONOUS, 2}, {DISPATCH_NESTED_FILTER_LIST, 2}}));
    // Each item is a 16-bit kind and a 16-bit index, so two items take 8 bytes.
    EXPECT_EQ(nodes[1].Pass.ItemBytes, 8);
    EXPECT_EQ(Items(nodes[1].Fail), (std::vector<Dispatch>{{DISPATCH_SYNCHRONOUS, 0}}));
    EXPECT_EQ(Items(nodes[2].Pass), (std::vector<Dispatch>{{DISPATCH_SYNCHRONOUS, 0}}));
    EXPECT_EQ(Items(nodes[2].Fail), (std::vector<Dispatch>{{DISPATCH_END, 0}}));
    // Nodes 0 and 3 use the same filter: a node stands for one use of a filter in a route, not for
    // the filter component.
    EXPECT_EQ(nodes[3].FilterIndex, 0);

    // An event type without a route still has an entry, with no items and depth 0. A null result
    // is kept for ids that are not in the table.
    for (uint32_t unrouted : {0x300000B6u, 0x30800246u, 0x31000246u}) {
        const ConfigRouteEntry *route = FindRoute(bus, unrouted);
        ASSERT_NE(route, nullptr) << std::hex << unrouted;
        EXPECT_EQ(route->ItemCount, 0);
        EXPECT_EQ(route->MaxDepth, 0);
    }
    // The three misses fall in a gap between entries, below the first entry and above the last,
    // which covers both ends of the ascending table.
    EXPECT_EQ(FindRoute(bus, 0x308000AB), nullptr);
    EXPECT_EQ(FindRoute(bus, 0x30000001), nullptr);
    EXPECT_EQ(FindRoute(bus, 0xFFFFFFFF), nullptr);
}

TEST_F(RoundTrip, FieldTable)
{
    const EventInfoManifest &manifest = Root().Manifest;
    // The table is indexed directly by field id. The highest id is 700, so with id 0 it has 701
    // rows of three 16-bit words each.
    EXPECT_EQ(manifest.FieldDataWords, 3 * 701);
    struct Row {
        uint16_t Id, Type, Wire, IdClass;
    };
    const Row rows[] = {
        {1, 0x0001, WIRE_FIXED64, 1},
        {2, 0x0002, WIRE_VARINT, 2},
        {15, 0xA006, WIRE_LENGTH_DELIMITED, 1},
        {49, 0x0008, WIRE_VARINT, 1},
        {72, 0x000E, WIRE_VARINT, 4},
        {140, 0x0003, WIRE_FIXED32, 1},
        {600, 0xD01F, WIRE_LENGTH_DELIMITED, 1},
        {700, 0x8817, WIRE_FIXED64, 1},
        // Ids that no field takes carry no type.
        {3, 0, 0, 0},
        {699, 0, 0, 0},
    };
    for (const Row &row : rows) {
        const FIELD_DATA &data = ManifestFieldData(manifest)[row.Id];
        EXPECT_EQ(data.FieldType, row.Type) << row.Id;
        EXPECT_EQ(data.WireType, row.Wire) << row.Id;
        EXPECT_EQ(data.IdClass, row.IdClass) << row.Id;
    }
    const FIELD_DATA &zero = ManifestFieldData(manifest)[0];
    // The values joined by OR are zero only if each of them is zero.
    EXPECT_EQ(zero.FieldType | zero.WireType | zero.IdClass, 0);
}

TEST_F(RoundTrip, EventTypesWithTheirFields)
{
    const EventInfoManifest &manifest = Root().Manifest;
    struct Row {
        uint32_t Id;
        uint8_t A, B;
        std::vector<std::array<uint16_t, 3>> Fields; // id, number, flags
    };
    // Where a row does not number its own fields, the protobuf number equals the field id, and the
    // common fields 503 and 600 come last with flags 1 and 3. Event 0x30800246 has no fields of
    // its own and shows just that tail.
    const Row rows[] = {
        // Numbered fields that list a common field give the whole tail themselves.
        {0x300000B6, 3, 1, {{1, 1, 0}, {2, 2, 1}, {600, 3, 3}, {503, 4, 0}}},
        {0x308000AA, 2, 0, {{1, 1, 0}, {49, 49, 0}, {15, 15, 0}, {503, 503, 1}, {600, 600, 3}}},
        {0x308000EF, 2, 0, {{140, 140, 0}, {72, 72, 0}, {503, 503, 1}, {600, 600, 3}}},
        {0x30800246, 0, 0, {{503, 503, 1}, {600, 600, 3}}},
        {0x31000246, 2, 0, {{140, 140, 0}, {700, 700, 1}, {503, 503, 1}, {600, 600, 3}}},
    };
    // The count is asserted, not expected, because the loop uses the same index for both lists.
    ASSERT_EQ(ManifestEventTypes(manifest).size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); i++) {
        const Row &row = rows[i];
        EXPECT_EQ(ManifestEventTypes(manifest)[i].EventId, row.Id);
        // The entry is checked by position first and then looked up by its full id, so the two
        // types that share number 0x246 must be told apart.
        const EventTypeEntry *type = FindEventType(manifest, row.Id);
        ASSERT_NE(type, nullptr) << std::hex << row.Id;
        EXPECT_EQ(type->AttributeA, row.A);
        EXPECT_EQ(type->AttributeB, row.B);
        std::vector<std::array<uint16_t, 3>> fields;
        for (const EventFieldEntry &field : EventTypeFields(*type)) {
            fields.push_back({field.FieldId, field.ProtobufNumber, field.Flags});
        }
        EXPECT_EQ(fields, row.Fields) << std::hex << row.Id;
    }
}
} // namespace
