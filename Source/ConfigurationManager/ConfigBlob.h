// The configuration blob: one self-contained, position-independent block of bytes that describes
// one event bus (classes, components and their configuration blocks, pushed interfaces, routes,
// filters, dispatches) and the metadata of every event type and field.
//
// All integers are little-endian and every structure is packed. Every pointer field is an 8-byte
// slot: in the stored form its low half is the target's offset in the blob and its high half the
// distance to the next slot of the chain that starts at offset 26; ValidateAndFixUpConfig turns
// the slots into absolute addresses in place. The structures below describe a fixed-up blob; a
// writer fills the same fields with offsets and chain distances instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "RtlTypes.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the blob is read in place as little-endian");

#pragma pack(push, 1)

// An integer at any address. Records sit at any offset of the blob, so their integer fields are
// kept as bytes and read and written by copy: no reference to a misaligned integer can arise,
// however a field is passed on (comparisons, containers, test assertions).
template <typename T> struct Unaligned {
    uint8_t Bytes[sizeof(T)];

    Unaligned() = default;
    Unaligned(T value) { std::memcpy(Bytes, &value, sizeof(value)); }
    operator T() const
    {
        T value;
        std::memcpy(&value, Bytes, sizeof(value));
        return value;
    }
};
using Le16 = Unaligned<uint16_t>;
using Le32 = Unaligned<uint32_t>;
using Le64 = Unaligned<uint64_t>;

// A pointer slot. Kept as bytes so that it has no alignment of its own: records sit at any offset.
template <typename T> struct ConfigPointer {
    uint8_t Bytes[8];

    const T *Get() const
    {
        const T *pointer;
        std::memcpy(&pointer, Bytes, sizeof(pointer));
        return pointer;
    }
    void Set(const T *pointer) { std::memcpy(Bytes, &pointer, sizeof(pointer)); }
    // The count elements at the target, as a span (empty for a null pointer or count 0).
    std::span<const T> Span(size_t count) const
    {
        const T *items = Get();
        return items == nullptr ? std::span<const T>() : std::span<const T>(items, count);
    }
};

// Array elements of the blob's plain 16- and 32-bit lists (class ids, indexes, event ids).
struct ConfigU16 {
    Le16 Value;
};
struct ConfigU32 {
    Le32 Value;
};

struct ConfigRoot;

inline constexpr uint32_t CONFIG_MAGIC = 0xEFBEADDE; // the bytes DE AD BE EF
inline constexpr uint32_t CONFIG_FORMAT_VERSION = 10;
inline constexpr uint16_t CONFIG_SUBCONFIG_COUNT = 1;

struct ConfigHeader {
    Le32 Magic;
    Le32 Version;
    Le32 ConfigurationBaseId;
    Le32 ConfigurationBuildId;
    Le32 BasePlatformId;
    Le32 TotalSize;
    Le16 SubConfigCount;
    ConfigPointer<ConfigRoot> Root; // the first slot of the chain
};
inline constexpr uint32_t CONFIG_FIRST_SLOT_OFFSET = 26;

// Module kind that tells the component manager to skip the record.
inline constexpr uint16_t CONFIG_MODULE_KIND_SKIP = 2;

struct ConfigModuleRecord {
    Le16 NameLength; // with the terminating zero
    ConfigPointer<char> Name;
    Le16 SuffixLength;
    ConfigPointer<char> Suffix;
    Le16 Kind;
    Le16 ClassCount;
    ConfigPointer<ConfigU32> ClassIds;
};

struct ConfigChannelRecord {
    Le32 Channel;
    Le32 MinimumVersion;
};

// A singleton, receiver or filter.
struct ConfigComponentRecord {
    Le32 ClassId;
    Le16 PushedInterfaceCount;
    Le16 PushedInterfaceBytes;
    ConfigPointer<ConfigU16> PushedInterfaces; // indexes into the restricted-interface list
    Le16 BlockSize;
    ConfigPointer<uint8_t> Block;
};

struct ConfigEventSourceRecord {
    Le32 ClassId;
    Le16 PushedInterfaceCount;
    Le16 PushedInterfaceBytes;
    ConfigPointer<ConfigU16> PushedInterfaces;
};

struct ConfigRestrictedInterface {
    Le32 ClassId;
    Le32 InterfaceId;
};

struct ConfigDispatchEntry {
    Le16 ReceiverIndex;
    Le64 RouteValue; // opaque, handed to the receiver with each event
};

enum ConfigDispatchKind : uint16_t {
    DISPATCH_END = 0,
    DISPATCH_SYNCHRONOUS = 1,
    DISPATCH_DEFERRED = 2,
    DISPATCH_NESTED_FILTER_LIST = 3,
};

struct ConfigDispatchItem {
    Le16 Kind;
    Le16 Index; // a dispatch-table entry (kinds 1 and 2) or a filter-list node (kind 3)
};

struct ConfigDispatchBranch {
    Le16 ItemCount;
    Le16 ItemBytes;
    ConfigPointer<ConfigDispatchItem> Items;
};

struct ConfigFilterListNode {
    Le16 FilterIndex;
    ConfigDispatchBranch Pass;
    ConfigDispatchBranch Fail;
};

struct ConfigRouteEntry {
    Le16 MaxDepth;  // filter-list levels on the deepest path: the frames a throw needs
    Le16 ItemCount; // 0: the event is known but not routed
    Le16 ItemBytes;
    ConfigPointer<ConfigU16> Items; // filter-list node indexes
};

struct BusDescription {
    Le16 RestrictedInterfaceCount;
    ConfigPointer<ConfigRestrictedInterface> RestrictedInterfaces;
    Le16 EventSourceCount;
    ConfigPointer<ConfigEventSourceRecord> EventSources;
    Le16 ReceiverCount;
    ConfigPointer<ConfigComponentRecord> Receivers;
    Le16 FilterCount;
    ConfigPointer<ConfigComponentRecord> Filters;
    Le16 DispatchCount;
    ConfigPointer<ConfigDispatchEntry> Dispatches;
    Le16 FilterListCount;
    ConfigPointer<ConfigFilterListNode> FilterLists;
    Le16 RoutedEventCount;
    ConfigPointer<ConfigU32> RoutedEventIds; // ascending
    ConfigPointer<ConfigRouteEntry> Routes;  // one per routed event id, same order
};

// Protobuf wire types a field can carry.
enum ProtobufWireType : uint16_t {
    WIRE_VARINT = 0,
    WIRE_FIXED64 = 1,
    WIRE_LENGTH_DELIMITED = 2,
    WIRE_FIXED32 = 5,
};

// Id classes: which fields the unique-id service serves.
enum FieldIdClass : uint16_t {
    ID_CLASS_NONE = 0, // field 0 only
    ID_CLASS_ORDINARY = 1,
    ID_CLASS_UPID = 2,
    ID_CLASS_UTID = 3,
    ID_CLASS_TREEID = 4,
    ID_CLASS_PATTERN_ID = 5,
};

struct FIELD_DATA {
    Le16 FieldType;
    Le16 WireType;
    Le16 IdClass;
};

enum EventFieldFlags : uint16_t {
    EVENT_FIELD_OPTIONAL = 0x1,
    EVENT_FIELD_ON_REQUEST = 0x2, // serialised only when the caller asks for flagged fields
};

struct EventFieldEntry {
    Le16 FieldId;
    Le16 ProtobufNumber;
    Le16 Flags;
};

struct EventTypeEntry {
    Le32 EventId;
    uint8_t AttributeA;
    uint8_t AttributeB;
    Le16 FieldCount;
    ConfigPointer<EventFieldEntry> Fields;
};

struct EventInfoManifest {
    Le16 FieldDataWords;                 // three times the number of FIELD_DATA entries
    ConfigPointer<FIELD_DATA> FieldData; // indexed by field id
    Le16 EventTypeCount;
    ConfigPointer<EventTypeEntry> EventTypes; // ascending by event id
};

struct ConfigRoot {
    Le16 Reserved;
    Le16 ModuleCount;
    ConfigPointer<ConfigModuleRecord> Modules;
    Le16 ChannelCount;
    ConfigPointer<ConfigChannelRecord> Channels;
    Le16 SingletonCount;
    ConfigPointer<ConfigComponentRecord> Singletons;
    BusDescription Bus;
    EventInfoManifest Manifest;
};

#pragma pack(pop)

static_assert(sizeof(ConfigPointer<ConfigRoot>) == 8 && alignof(ConfigPointer<ConfigRoot>) == 1);
static_assert(sizeof(Le64) == 8 && alignof(Le64) == 1 && std::is_trivially_copyable_v<Le64>);
static_assert(sizeof(ConfigHeader) == 34 && offsetof(ConfigHeader, TotalSize) == 20 &&
              offsetof(ConfigHeader, Root) == CONFIG_FIRST_SLOT_OFFSET);
static_assert(sizeof(ConfigModuleRecord) == 32 && offsetof(ConfigModuleRecord, Kind) == 20 &&
              offsetof(ConfigModuleRecord, ClassIds) == 24);
static_assert(sizeof(ConfigChannelRecord) == 8);
static_assert(sizeof(ConfigComponentRecord) == 26 && offsetof(ConfigComponentRecord, BlockSize) == 16);
static_assert(sizeof(ConfigEventSourceRecord) == 16);
static_assert(sizeof(ConfigRestrictedInterface) == 8);
static_assert(sizeof(ConfigDispatchEntry) == 10);
static_assert(sizeof(ConfigDispatchItem) == 4);
static_assert(sizeof(ConfigFilterListNode) == 26 && offsetof(ConfigFilterListNode, Fail) == 14);
static_assert(sizeof(ConfigRouteEntry) == 14);
static_assert(sizeof(BusDescription) == 78 && offsetof(BusDescription, DispatchCount) == 40 &&
              offsetof(BusDescription, RoutedEventIds) == 62 && offsetof(BusDescription, Routes) == 70);
static_assert(sizeof(FIELD_DATA) == 6);
static_assert(sizeof(EventFieldEntry) == 6);
static_assert(sizeof(EventTypeEntry) == 16 && offsetof(EventTypeEntry, Fields) == 8);
static_assert(sizeof(EventInfoManifest) == 20 && offsetof(EventInfoManifest, EventTypes) == 12);
static_assert(sizeof(ConfigRoot) == 130 && offsetof(ConfigRoot, Bus) == 32 &&
              offsetof(ConfigRoot, Manifest) == 110);

// Accessors of a fixed-up blob. Every list is bounded by the count its record gives.
const ConfigHeader *GetConfigHeader(const void *blob);
const ConfigRoot *GetConfigRoot(const void *blob);

inline std::span<const ConfigModuleRecord> ConfigModules(const ConfigRoot &root)
{
    return root.Modules.Span(root.ModuleCount);
}
inline std::span<const ConfigChannelRecord> ConfigChannels(const ConfigRoot &root)
{
    return root.Channels.Span(root.ChannelCount);
}
inline std::span<const ConfigComponentRecord> ConfigSingletons(const ConfigRoot &root)
{
    return root.Singletons.Span(root.SingletonCount);
}
inline std::span<const ConfigU32> ModuleClassIds(const ConfigModuleRecord &module)
{
    return module.ClassIds.Span(module.ClassCount);
}

inline std::span<const ConfigRestrictedInterface> ConfigRestrictedInterfaces(const BusDescription &bus)
{
    return bus.RestrictedInterfaces.Span(bus.RestrictedInterfaceCount);
}
inline std::span<const ConfigEventSourceRecord> ConfigEventSources(const BusDescription &bus)
{
    return bus.EventSources.Span(bus.EventSourceCount);
}
inline std::span<const ConfigComponentRecord> ConfigReceivers(const BusDescription &bus)
{
    return bus.Receivers.Span(bus.ReceiverCount);
}
inline std::span<const ConfigComponentRecord> ConfigFilters(const BusDescription &bus)
{
    return bus.Filters.Span(bus.FilterCount);
}
inline std::span<const ConfigDispatchEntry> ConfigDispatches(const BusDescription &bus)
{
    return bus.Dispatches.Span(bus.DispatchCount);
}
inline std::span<const ConfigFilterListNode> ConfigFilterLists(const BusDescription &bus)
{
    return bus.FilterLists.Span(bus.FilterListCount);
}
inline std::span<const ConfigU32> ConfigRoutedEventIds(const BusDescription &bus)
{
    return bus.RoutedEventIds.Span(bus.RoutedEventCount);
}
inline std::span<const ConfigRouteEntry> ConfigRoutes(const BusDescription &bus)
{
    return bus.Routes.Span(bus.RoutedEventCount);
}
inline std::span<const ConfigU16> RouteItems(const ConfigRouteEntry &route)
{
    return route.Items.Span(route.ItemCount);
}
inline std::span<const ConfigDispatchItem> BranchItems(const ConfigDispatchBranch &branch)
{
    return branch.Items.Span(branch.ItemCount);
}
inline std::span<const ConfigU16> PushedInterfaces(const ConfigComponentRecord &component)
{
    return component.PushedInterfaces.Span(component.PushedInterfaceCount);
}
inline std::span<const ConfigU16> PushedInterfaces(const ConfigEventSourceRecord &source)
{
    return source.PushedInterfaces.Span(source.PushedInterfaceCount);
}
// The component's configuration block; empty when the record gives none.
inline std::span<const uint8_t> ComponentBlock(const ConfigComponentRecord &component)
{
    return component.Block.Span(component.BlockSize);
}
inline std::span<const FIELD_DATA> ManifestFieldData(const EventInfoManifest &manifest)
{
    return manifest.FieldData.Span(manifest.FieldDataWords / 3);
}
inline std::span<const EventTypeEntry> ManifestEventTypes(const EventInfoManifest &manifest)
{
    return manifest.EventTypes.Span(manifest.EventTypeCount);
}
inline std::span<const EventFieldEntry> EventTypeFields(const EventTypeEntry &type)
{
    return type.Fields.Span(type.FieldCount);
}

// The route of an event id (bisection over the ascending routed ids), or null when the id is not
// routed. A route without items names an event that is known but goes nowhere.
const ConfigRouteEntry *FindRoute(const BusDescription &bus, uint32_t eventId);

// The module's name and suffix as counted 8-bit strings over the blob's bytes (Length without the
// terminating zero, MaximumLength with it; empty for a length of 0).
ANSI_STRING ModuleName(const ConfigModuleRecord &module);
ANSI_STRING ModuleNameSuffix(const ConfigModuleRecord &module);

// Bisection over a list that ascends by a 32-bit key; null when the key is absent.
template <typename T, typename KeyOf>
const T *FindAscending(std::span<const T> items, uint32_t key, KeyOf keyOf)
{
    size_t low = 0, high = items.size();
    while (low < high) {
        size_t middle = low + (high - low) / 2;
        uint32_t found = keyOf(items[middle]);
        if (found == key) {
            return &items[middle];
        }
        if (found < key) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return nullptr;
}
