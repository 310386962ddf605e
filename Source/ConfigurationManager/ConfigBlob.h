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
#include <span>

#include "EventManifestTypes.h"
#include "RtlTypes.h"

#pragma pack(push, 1)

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
