/*
 * Compiles the JSON source into one binary blob whose root record points at the lists placed
 * before it. CompileConfiguration checks the top-level keys, then Run places the lists through one
 * shared BlobWriter, writes the root from their counts and offsets, and fills in the header. Order
 * matters: restricted interfaces come before the records that push them, and receivers and filters
 * before the routes. Where records own names, push lists or blocks, the whole record array is
 * reserved before those are appended, so it stays contiguous. Offset 0 stands for an absent
 * target.
 */
#include "ConfigCompiler.h"

#include "BlobWriter.h"
#include "ConfigBlob.h"
#include "CorrelatorSource.h"
#include "EventCatalog.h"
#include "RouteTable.h"

namespace {
// The check comes before the cast, so 65535 entries pass and 65536 throw instead of wrapping to 0.
// Run narrows the counts of the lists built in this class without checking them again.
uint16_t Count16(size_t count, const std::string &what)
{
    if (count > 0xFFFF) {
        throw ConfigError(what + ": more than 65535 entries");
    }
    return uint16_t(count);
}

// A missing key counts as an empty list, so callers loop without asking first. The empty list is
// static because the result is a reference that must outlive the call.
const Json &ListOf(const Json &source, const char *key)
{
    static const Json EMPTY = Json::array();
    if (!source.contains(key)) {
        return EMPTY;
    }
    if (!source[key].is_array()) {
        throw ConfigError(std::string(key) + ": expected a list");
    }
    return source[key];
}

// One instance compiles one source: the writer and the name map fill up as Run proceeds, so Run is
// meant to be called once. The source is held by reference and must stay alive until Run returns.
class Compiler {
public:
    Compiler(const Json &source, const BlockOptions &options)
        : m_Source(source), m_Options(options), m_Layouts(source), m_Events(source)
    {
        // The caller's Events pointer is replaced in the private copy of the options, so blocks
        // see the same catalog that Run writes and gives to the routes. It points into this
        // object, so a copied Compiler would still refer to the first one's catalog.
        m_Options.Events = &m_Events;
        if (source.contains("classes")) {
            for (const auto &item : source["classes"].items()) {
                m_Classes[item.key()] = uint32_t(ReadNumber(item.value(), UINT32_MAX, "class " + item.key()));
            }
        }
    }

    std::vector<uint8_t> Run()
    {
        // Reserved first because the header is put at offset 0 at the end, when the total size and
        // the root's offset are known.
        m_Out.Reserve(sizeof(ConfigHeader));
        ConfigRoot root{};
        root.Reserved = uint16_t(ReadMember(Header(), "rootReserved", 0xFFFF, 0, "header"));
        PlacedList modules = Modules();
        PlacedList channels = Channels();
        // Must precede Components and EventSources: it fills the names and the count that Pushed
        // checks against.
        PlacedList restricted = RestrictedInterfaces();
        // Singleton names must differ from each other, but their index is dropped, since the
        // routes are not given it.
        NameIndex unused;
        PlacedList singletons = Components("singletons", &unused);
        PlacedList sources = EventSources();
        // Kept apart, so a receiver and a filter may share a name. Both must be filled before
        // RouteTable gets them below.
        NameIndex receiverNames, filterNames;
        PlacedList receivers = Components("receivers", &receiverNames);
        PlacedList filters = Components("filters", &filterNames);
        PlacedList fieldData, eventTypes;
        m_Events.Write(m_Out, &fieldData, &eventTypes);
        const Json &routes = m_Source.contains("routes") ? m_Source["routes"] : Json::object();
        std::map<std::string, uint64_t> handles = CorrelatorRouteHandles(m_Source, CORRELATOR_LAYOUT_RECORD);
        RoutingLists routing = RouteTable(routes, m_Events, receiverNames, filterNames, handles).Write(m_Out);

        // The root comes last; every list it names is already in place.
        uint32_t at = m_Out.Reserve(sizeof(ConfigRoot));
        root.ModuleCount = uint16_t(modules.Count);
        root.ChannelCount = uint16_t(channels.Count);
        root.SingletonCount = uint16_t(singletons.Count);
        BusDescription &bus = root.Bus;
        bus.RestrictedInterfaceCount = uint16_t(restricted.Count);
        bus.EventSourceCount = uint16_t(sources.Count);
        bus.ReceiverCount = uint16_t(receivers.Count);
        bus.FilterCount = uint16_t(filters.Count);
        bus.DispatchCount = uint16_t(routing.Dispatches.Count);
        bus.FilterListCount = uint16_t(routing.FilterLists.Count);
        bus.RoutedEventCount = uint16_t(routing.RoutedEventIds.Count);
        root.Manifest.FieldDataWords = uint16_t(fieldData.Count * 3);
        root.Manifest.EventTypeCount = uint16_t(eventTypes.Count);
        // The root covers its own pointer slots, which are still zero here, so the slots are
        // pointed only after it is put.
        m_Out.Put(at, root);
        // Turns a field's offset within the root into a blob offset: with the root at 0x400, a
        // field at 0x18 has its slot at 0x418.
        auto point = [&](size_t field, uint32_t target) { m_Out.Point(at + uint32_t(field), target); };
        point(offsetof(ConfigRoot, Modules), modules.Offset);
        point(offsetof(ConfigRoot, Channels), channels.Offset);
        point(offsetof(ConfigRoot, Singletons), singletons.Offset);
        point(offsetof(ConfigRoot, Bus.RestrictedInterfaces), restricted.Offset);
        point(offsetof(ConfigRoot, Bus.EventSources), sources.Offset);
        point(offsetof(ConfigRoot, Bus.Receivers), receivers.Offset);
        point(offsetof(ConfigRoot, Bus.Filters), filters.Offset);
        point(offsetof(ConfigRoot, Bus.Dispatches), routing.Dispatches.Offset);
        point(offsetof(ConfigRoot, Bus.FilterLists), routing.FilterLists.Offset);
        point(offsetof(ConfigRoot, Bus.RoutedEventIds), routing.RoutedEventIds.Offset);
        point(offsetof(ConfigRoot, Bus.Routes), routing.RoutesOffset);
        point(offsetof(ConfigRoot, Manifest.FieldData), fieldData.Offset);
        point(offsetof(ConfigRoot, Manifest.EventTypes), eventTypes.Offset);

        ConfigHeader header{};
        header.Magic = CONFIG_MAGIC;
        header.Version = CONFIG_FORMAT_VERSION;
        header.ConfigurationBaseId = uint32_t(ReadMember(Header(), "baseId", UINT32_MAX, 0, "header"));
        header.ConfigurationBuildId = uint32_t(ReadMember(Header(), "buildId", UINT32_MAX, 0, "header"));
        header.BasePlatformId = uint32_t(ReadMember(Header(), "platformId", UINT32_MAX, 0, "header"));
        header.TotalSize = m_Out.Size();
        header.SubConfigCount = CONFIG_SUBCONFIG_COUNT;
        m_Out.Put(0, header);
        m_Out.Point(CONFIG_FIRST_SLOT_OFFSET, at);
        return m_Out.Finish(CONFIG_FIRST_SLOT_OFFSET);
    }

private:
    // Run calls this for each header value, and each call repeats the key check. Without a header
    // it returns an empty object, so ReadMember falls back to 0 for all of them.
    const Json &Header() const
    {
        static const Json EMPTY = Json::object();
        if (!m_Source.contains("header")) {
            return EMPTY;
        }
        AllowOnly(m_Source["header"], {"baseId", "buildId", "platformId", "rootReserved"}, "header");
        return m_Source["header"];
    }

    uint32_t ClassId(const Json &name, const std::string &what) const
    {
        std::string text = ReadText(name, what);
        auto found = m_Classes.find(text);
        if (found == m_Classes.end()) {
            throw ConfigError(what + ": unknown class " + text);
        }
        return found->second;
    }

    // An 8-bit name with its terminating zero; an empty name has length 0 and no pointer.
    void Name(const std::string &text, uint32_t lengthAt, uint32_t slotAt, const std::string &what)
    {
        // The stored length counts the terminating zero, so "abc" has length 4 and the longest
        // name is 65534 bytes.
        if (text.size() + 1 > 0xFFFF) {
            throw ConfigError(what + ": name too long");
        }
        uint16_t length = text.empty() ? 0 : uint16_t(text.size() + 1);
        m_Out.Put(lengthAt, length);
        m_Out.Point(slotAt, text.empty() ? 0 : m_Out.Append(text.c_str(), length));
    }

    // Fills the reserved records field by field while names and class lists are appended behind
    // the array. Appending between records instead would break the offset rule that record i
    // starts at i times the record size.
    PlacedList Modules()
    {
        const Json &list = ListOf(m_Source, "modules");
        PlacedList placed{Count16(list.size(), "modules"), 0};
        placed.Offset = list.empty() ? 0 : m_Out.Reserve(list.size() * sizeof(ConfigModuleRecord));
        for (size_t i = 0; i < list.size(); i++) {
            const Json &module = list[i];
            // The index stands in for a missing name only in messages: a second module without one
            // fails as "module 1", because Member requires the name.
            std::string what = "module " + module.value("name", std::to_string(i));
            AllowOnly(module, {"name", "suffix", "kind", "classes"}, what);
            uint32_t at = placed.Offset + uint32_t(i * sizeof(ConfigModuleRecord));
            Name(ReadText(Member(module, "name", what), what), at + offsetof(ConfigModuleRecord, NameLength),
                 at + offsetof(ConfigModuleRecord, Name), what);
            Name(module.value("suffix", ""), at + offsetof(ConfigModuleRecord, SuffixLength),
                 at + offsetof(ConfigModuleRecord, Suffix), what);
            m_Out.Put(at + uint32_t(offsetof(ConfigModuleRecord, Kind)),
                      uint16_t(ReadMember(module, "kind", 0xFFFF, 1, what)));
            std::vector<ConfigU32> classes;
            for (const Json &name : ListOf(module, "classes")) {
                classes.push_back(ConfigU32{ClassId(name, what)});
            }
            m_Out.Put(at + uint32_t(offsetof(ConfigModuleRecord, ClassCount)), Count16(classes.size(), what));
            m_Out.Point(at + offsetof(ConfigModuleRecord, ClassIds),
                        classes.empty() ? 0
                                        : m_Out.Append(classes.data(), classes.size() * sizeof(ConfigU32)));
        }
        return placed;
    }

    // Channel records hold no pointers, so they are built in memory and appended in one piece,
    // without reserving first.
    PlacedList Channels()
    {
        std::vector<ConfigChannelRecord> channels;
        for (const Json &channel : ListOf(m_Source, "channels")) {
            AllowOnly(channel, {"channel", "minimumVersion"}, "channel");
            channels.push_back(ConfigChannelRecord{
                uint32_t(ReadNumber(Member(channel, "channel", "channel"), UINT32_MAX, "channel")),
                uint32_t(ReadMember(channel, "minimumVersion", UINT32_MAX, 0, "channel"))});
        }
        // Braced initializers are evaluated left to right, so a list that is too long throws
        // before anything is appended.
        return PlacedList{Count16(channels.size(), "channels"),
                          channels.empty()
                              ? 0
                              : m_Out.Append(channels.data(), channels.size() * sizeof(ConfigChannelRecord))};
    }

    // Fills m_RestrictedNames and m_RestrictedCount besides placing the list. A name is optional;
    // an unnamed interface can be pushed by index only.
    PlacedList RestrictedInterfaces()
    {
        std::vector<ConfigRestrictedInterface> interfaces;
        for (const Json &entry : ListOf(m_Source, "restrictedInterfaces")) {
            std::string what =
                "restricted interface " + entry.value("name", std::to_string(interfaces.size()));
            AllowOnly(entry, {"name", "class", "interface"}, what);
            if (entry.contains("name")) {
                // The size before push_back is the entry's own index. An index that wraps past
                // 65535 never gets used, as Count16 below then throws.
                m_RestrictedNames[entry["name"]] = uint16_t(interfaces.size());
            }
            interfaces.push_back(ConfigRestrictedInterface{
                ClassId(Member(entry, "class", what), what),
                uint32_t(ReadNumber(Member(entry, "interface", what), UINT32_MAX, what))});
        }
        m_RestrictedCount = Count16(interfaces.size(), "restricted interfaces");
        return PlacedList{
            m_RestrictedCount,
            interfaces.empty()
                ? 0
                : m_Out.Append(interfaces.data(), interfaces.size() * sizeof(ConfigRestrictedInterface))};
    }

    // The pushed-interface list of a record: its count, byte size and offset.
    PlacedList Pushed(const Json &record, const std::string &what)
    {
        std::vector<ConfigU16> indexes;
        for (const Json &entry : ListOf(record, "push")) {
            uint64_t index;
            // JSON numbers are indexes and strings are names, so "1" in quotes is looked up as a
            // name.
            if (entry.is_number()) {
                index = ReadNumber(entry, 0xFFFF, what + ".push");
            } else if (m_RestrictedNames.contains(ReadText(entry, what + ".push"))) {
                index = m_RestrictedNames[entry.get<std::string>()];
            } else {
                throw ConfigError(what + ": no restricted interface named " + entry.get<std::string>());
            }
            // With two restricted interfaces, 0 and 1 pass and 2 throws; with none, every index
            // throws.
            if (index >= m_RestrictedCount) {
                throw ConfigError(what + ": no restricted interface " + entry.dump());
            }
            indexes.push_back(ConfigU16{uint16_t(index)});
        }
        return PlacedList{Count16(indexes.size(), what),
                          indexes.empty() ? 0
                                          : m_Out.Append(indexes.data(), indexes.size() * sizeof(ConfigU16))};
    }

    // Gives the block's offset and size, {0, 0} for a record without one. Empty blockData also
    // yields 0 for both, so the two cases look alike in the component record.
    std::pair<uint32_t, uint32_t> Block(const Json &record, const std::string &className,
                                        const std::string &what)
    {
        if (record.contains("block") && record.contains("blockData")) {
            throw ConfigError(what + ": give either block or blockData");
        }
        if (record.contains("block")) {
            return m_Layouts.WriteBlock(className, record["block"], m_Out, m_Options);
        }
        if (record.contains("blockData")) {
            std::vector<uint8_t> bytes = DataBytes(record["blockData"], what);
            return {bytes.empty() ? 0 : m_Out.Append(bytes.data(), bytes.size()), uint32_t(bytes.size())};
        }
        return {0, 0};
    }

    // Places one component list and fills names with each component's index in it, the number
    // handed to RouteTable for receivers and filters. The names pointer must not be null.
    PlacedList Components(const char *key, NameIndex *names)
    {
        const Json &list = ListOf(m_Source, key);
        PlacedList placed{Count16(list.size(), key), 0};
        placed.Offset = list.empty() ? 0 : m_Out.Reserve(list.size() * sizeof(ConfigComponentRecord));
        for (size_t i = 0; i < list.size(); i++) {
            const Json &record = list[i];
            std::string what = std::string(key) + "[" + std::to_string(i) + "]";
            AllowOnly(record, {"name", "class", "push", "block", "blockData"}, what);
            std::string className = ReadText(Member(record, "class", what), what);
            // Two components of one class clash on this default, so at least one of them needs a
            // name of its own.
            std::string name = record.value("name", className);
            if (!names->emplace(name, uint16_t(i)).second) {
                throw ConfigError(what + ": the name " + name + " is taken; give each a distinct \"name\"");
            }
            uint32_t at = placed.Offset + uint32_t(i * sizeof(ConfigComponentRecord));
            PlacedList pushed = Pushed(record, what);
            auto [block, blockSize] = Block(record, className, what + " (" + name + ")");
            // The size is tested before it is narrowed to the 16-bit BlockSize; 65535 bytes still
            // fit.
            if (blockSize > 0xFFFF) {
                throw ConfigError(what + ": configuration block larger than 65535 bytes");
            }
            ConfigComponentRecord component{};
            component.ClassId = ClassId(record["class"], what);
            component.PushedInterfaceCount = uint16_t(pushed.Count);
            component.PushedInterfaceBytes = uint16_t(pushed.Count * sizeof(ConfigU16));
            component.BlockSize = uint16_t(blockSize);
            m_Out.Put(at, component);
            m_Out.Point(at + offsetof(ConfigComponentRecord, PushedInterfaces), pushed.Offset);
            m_Out.Point(at + offsetof(ConfigComponentRecord, Block), block);
        }
        return placed;
    }

    PlacedList EventSources()
    {
        const Json &list = ListOf(m_Source, "eventSources");
        PlacedList placed{Count16(list.size(), "eventSources"), 0};
        placed.Offset = list.empty() ? 0 : m_Out.Reserve(list.size() * sizeof(ConfigEventSourceRecord));
        for (size_t i = 0; i < list.size(); i++) {
            const Json &record = list[i];
            std::string what = "eventSources[" + std::to_string(i) + "]";
            AllowOnly(record, {"class", "push"}, what);
            uint32_t at = placed.Offset + uint32_t(i * sizeof(ConfigEventSourceRecord));
            PlacedList pushed = Pushed(record, what);
            ConfigEventSourceRecord source{};
            source.ClassId = ClassId(Member(record, "class", what), what);
            source.PushedInterfaceCount = uint16_t(pushed.Count);
            source.PushedInterfaceBytes = uint16_t(pushed.Count * sizeof(ConfigU16));
            m_Out.Put(at, source);
            m_Out.Point(at + offsetof(ConfigEventSourceRecord, PushedInterfaces), pushed.Offset);
        }
        return placed;
    }

    const Json &m_Source;
    BlockOptions m_Options;
    BlockLayouts m_Layouts;
    EventCatalog m_Events;
    BlobWriter m_Out;
    std::map<std::string, uint32_t> m_Classes;
    // This map and the count below are set by RestrictedInterfaces; until then the count is 0 and
    // Pushed refuses every entry.
    std::map<std::string, uint16_t> m_RestrictedNames;
    uint16_t m_RestrictedCount = 0;
};
} // namespace

std::vector<uint8_t> CompileConfiguration(const Json &source, const BlockOptions &options)
{
    // "settings" is not among the keys, so a source that still carries it, not having been through
    // SubstituteSettings, fails here.
    AllowOnly(source,
              {"header", "classes", "modules", "channels", "restrictedInterfaces", "singletons",
               "eventSources", "receivers", "filters", "fields", "events", "commonTail", "routes",
               "blockLayouts", "records"},
              "source");
    return Compiler(source, options).Run();
}
