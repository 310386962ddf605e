/*
 * Checks that the lists, names and indexes of a fixed-up blob stay within the blob and its tables,
 * so that later readers can follow them. Run starts at the root and goes through modules,
 * channels, singletons, the bus and the manifest. In each part a list is first proved to be in
 * range and only then are its records read, so the order of the checks matters. The pointers must
 * already have been fixed up, because the walk dereferences them.
 */
#include "ConfigStructure.h"

#include "ConfigBlob.h"
#include "Trace.h"

namespace {
// Walks every record reachable from the root. Each check logs its own fault and answers false;
// the walk stops at the first one.
class StructureCheck {
public:
    StructureCheck(const uint8_t *blob, uint32_t size, const BitArray *slots)
        : m_Blob(blob), m_Size(size), m_Slots(slots)
    {}

    bool Run()
    {
        const ConfigHeader *header = GetConfigHeader(m_Blob);
        // The root is treated as a list of one element, which proves the whole record is inside
        // the blob before the reference below is used.
        if (!List(header->Root, 1, "root")) {
            return false;
        }
        const ConfigRoot &root = *header->Root.Get();
        // Singletons can be checked ahead of the bus because Components needs only a count from
        // it, not the table behind that count.
        return Modules(root) && List(root.Channels, root.ChannelCount, "channels") &&
               Components(root.Singletons, root.SingletonCount, root.Bus, "singletons") && Bus(root.Bus) &&
               Manifest(root.Manifest);
    }

private:
    // count elements at the pointer must lie inside the blob, behind a slot of the chain.
    template <typename T> bool List(const ConfigPointer<T> &pointer, size_t count, const char *what)
    {
        // An empty list passes whatever its pointer holds, null included. Callers are fine with
        // that as their loops then run zero times.
        if (count == 0) {
            return true;
        }
        // The offset of the pointer field itself, not of its target. Its bit is set only if the
        // chain visited the field; otherwise the field still holds raw file bytes and mustn't be
        // followed.
        auto slot = uint64_t(pointer.Bytes - m_Blob);
        auto *target = reinterpret_cast<const uint8_t *>(pointer.Get());
        uint64_t bytes = uint64_t(count) * sizeof(T);
        // The target's offset is compared with the size first, so the subtraction can't wrap, and
        // no sum of offset and length is formed that could overflow. In a blob of 0x100 bytes, a
        // list at 0xF0 has 16 bytes left: two 8-byte elements pass, three are refused.
        if (!RtlTestBit(m_Slots, uint32_t(slot)) || target == nullptr || target < m_Blob ||
            uint64_t(target - m_Blob) > m_Size || bytes > m_Size - uint64_t(target - m_Blob)) {
            QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Config list out of range: %s", what);
            return false;
        }
        return true;
    }

    // A list whose record also states its byte size: both must agree.
    template <typename T>
    bool SizedList(const ConfigPointer<T> &pointer, size_t count, uint16_t bytes, const char *what)
    {
        // Three elements of 4 bytes must state 12, and an empty list must state 0. The stated size
        // has 16 bits while the product is a size_t, so a list longer than 65535 bytes can't
        // match.
        if (bytes != count * sizeof(T)) {
            QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Config list size mismatch: %s %u / %u", what,
                     unsigned(bytes), unsigned(count * sizeof(T)));
            return false;
        }
        return List(pointer, count, what);
    }

    bool Index(uint32_t index, uint32_t count, const char *what)
    {
        // With a count of 4 the indexes 0 to 3 pass; with a count of 0 none does, so a reference
        // into an empty table is refused.
        if (index >= count) {
            QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Config index out of range: %s %u / %u", what, index,
                     count);
            return false;
        }
        return true;
    }

    // A name given with its terminating zero.
    bool Name(const ConfigPointer<char> &text, uint16_t length, const char *what)
    {
        if (!List(text, length, what)) {
            return false;
        }
        // The length includes the zero, so "abc" has length 4 and byte 3 is tested. List has
        // already shown that this byte is in the blob. A length of 0 means no name and is
        // accepted.
        if (length != 0 && text.Get()[length - 1] != '\0') {
            QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Config name not terminated: %s", what);
            return false;
        }
        return true;
    }

    bool Modules(const ConfigRoot &root)
    {
        if (!List(root.Modules, root.ModuleCount, "modules")) {
            return false;
        }
        // The three lists of a module are independent, and the first bad one ends the walk.
        for (const ConfigModuleRecord &module : ConfigModules(root)) {
            if (!Name(module.Name, module.NameLength, "module name") ||
                !Name(module.Suffix, module.SuffixLength, "module name suffix") ||
                !List(module.ClassIds, module.ClassCount, "module classes")) {
                return false;
            }
        }
        return true;
    }

    bool Pushed(const ConfigPointer<ConfigU16> &list, uint16_t count, uint16_t bytes,
                const BusDescription &bus)
    {
        if (!SizedList(list, count, bytes, "pushed interfaces")) {
            return false;
        }
        // The entries are positions in the bus's table of restricted interfaces. Only the count is
        // needed here, so this works before that table has itself been checked.
        for (const ConfigU16 &index : list.Span(count)) {
            if (!Index(index.Value, bus.RestrictedInterfaceCount, "pushed interface")) {
                return false;
            }
        }
        return true;
    }

    // Serves singletons, receivers and filters, which share one record type; what names the list
    // in the log.
    bool Components(const ConfigPointer<ConfigComponentRecord> &records, uint16_t count,
                    const BusDescription &bus, const char *what)
    {
        if (!List(records, count, what)) {
            return false;
        }
        for (const ConfigComponentRecord &record : records.Span(count)) {
            // The block is checked only as a range of bytes. Its meaning belongs to the component
            // that is configured with it.
            if (!Pushed(record.PushedInterfaces, record.PushedInterfaceCount, record.PushedInterfaceBytes,
                        bus) ||
                !List(record.Block, record.BlockSize, "configuration block")) {
                return false;
            }
        }
        return true;
    }

    bool Branch(const ConfigDispatchBranch &branch, const BusDescription &bus)
    {
        if (!SizedList(branch.Items, branch.ItemCount, branch.ItemBytes, "dispatch items")) {
            return false;
        }
        for (const ConfigDispatchItem &item : BranchItems(branch)) {
            bool inRange = true;
            // The kind decides which table the index refers to: synchronous and deferred items
            // name a dispatch entry, nested ones another filter list. For other kinds the index
            // isn't compared with a table.
            if (item.Kind == DISPATCH_SYNCHRONOUS || item.Kind == DISPATCH_DEFERRED) {
                inRange = Index(item.Index, bus.DispatchCount, "dispatch entry");
            } else if (item.Kind == DISPATCH_NESTED_FILTER_LIST) {
                inRange = Index(item.Index, bus.FilterListCount, "nested filter list");
            }
            if (!inRange) {
                return false;
            }
        }
        return true;
    }

    // Follows the tables in the direction they refer to each other: routes name filter lists,
    // filter lists name filters and dispatch entries, and dispatch entries name receivers. Each
    // table is proved in range before its own records are read.
    bool Bus(const BusDescription &bus)
    {
        if (!List(bus.RestrictedInterfaces, bus.RestrictedInterfaceCount, "restricted interfaces") ||
            !List(bus.EventSources, bus.EventSourceCount, "event sources")) {
            return false;
        }
        for (const ConfigEventSourceRecord &source : ConfigEventSources(bus)) {
            if (!Pushed(source.PushedInterfaces, source.PushedInterfaceCount, source.PushedInterfaceBytes,
                        bus)) {
                return false;
            }
        }
        if (!Components(bus.Receivers, bus.ReceiverCount, bus, "receivers") ||
            !Components(bus.Filters, bus.FilterCount, bus, "filters") ||
            !List(bus.Dispatches, bus.DispatchCount, "dispatch entries")) {
            return false;
        }
        for (const ConfigDispatchEntry &entry : ConfigDispatches(bus)) {
            if (!Index(entry.ReceiverIndex, bus.ReceiverCount, "receiver")) {
                return false;
            }
        }
        if (!List(bus.FilterLists, bus.FilterListCount, "filter lists")) {
            return false;
        }
        // Both branches are checked, since either can be taken at run time. Their indexes are
        // compared with counts alone, so a node may refer to a list that comes later in the table.
        for (const ConfigFilterListNode &node : ConfigFilterLists(bus)) {
            if (!Index(node.FilterIndex, bus.FilterCount, "filter") || !Branch(node.Pass, bus) ||
                !Branch(node.Fail, bus)) {
                return false;
            }
        }
        // Two parallel tables with a single count: the id at position n belongs to the route at
        // position n, so both must hold RoutedEventCount entries.
        if (!List(bus.RoutedEventIds, bus.RoutedEventCount, "routed event ids") ||
            !List(bus.Routes, bus.RoutedEventCount, "routes")) {
            return false;
        }
        for (const ConfigRouteEntry &route : ConfigRoutes(bus)) {
            if (!SizedList(route.Items, route.ItemCount, route.ItemBytes, "route items")) {
                return false;
            }
            for (const ConfigU16 &node : RouteItems(route)) {
                if (!Index(node.Value, bus.FilterListCount, "route filter list")) {
                    return false;
                }
            }
        }
        return true;
    }

    bool Manifest(const EventInfoManifest &manifest)
    {
        // The count is in words, three to an entry, and the division below would silently drop a
        // remainder. So 12 words are checked as 4 entries, while 13 are refused.
        if (manifest.FieldDataWords % 3 != 0) {
            QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Config field data words not a multiple of 3: %u",
                     unsigned(manifest.FieldDataWords));
            return false;
        }
        if (!List(manifest.FieldData, manifest.FieldDataWords / 3, "field data") ||
            !List(manifest.EventTypes, manifest.EventTypeCount, "event types")) {
            return false;
        }
        // Each event type has its own field list, which can be read only once the table of types
        // is known to be in range.
        for (const EventTypeEntry &type : ManifestEventTypes(manifest)) {
            if (!List(type.Fields, type.FieldCount, "event fields")) {
                return false;
            }
        }
        return true;
    }

    const uint8_t *m_Blob;
    // Wider than the constructor's argument, so the range arithmetic in List is done in 64 bits.
    uint64_t m_Size;
    // Borrowed from the caller and only read; it must outlive the check.
    const BitArray *m_Slots;
};
} // namespace

STATUS CheckConfigStructure(const uint8_t *blob, uint32_t size, const BitArray *slots)
{
    return StructureCheck(blob, size, slots).Run() ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
