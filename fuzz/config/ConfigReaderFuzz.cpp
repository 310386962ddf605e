// Input: a configuration blob. It is copied into a heap block of exactly its size so that
// AddressSanitizer reports any access past it. A blob the reader accepts is then read whole
// through the accessors, as the component manager and the event bus read it: no accepted blob
// may lead a reader outside it.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ConfigBlob.h"
#include "ConfigValidate.h"
#include "EventManifest.h"

namespace {
volatile uint64_t g_Sink;

// Touches every byte a reader may reach, so the sanitizer sees every access.
struct Reader {
    uint64_t Sum = 0;

    template <typename T> void Touch(std::span<const T> items)
    {
        for (const T &item : items) {
            const auto *bytes = reinterpret_cast<const uint8_t *>(&item);
            for (size_t i = 0; i < sizeof(T); i++) {
                Sum += bytes[i];
            }
        }
    }
    void Text(const ANSI_STRING &text)
    {
        for (USHORT i = 0; i < text.Length; i++) {
            Sum += uint8_t(text.Buffer[i]);
        }
    }
    void Component(const ConfigComponentRecord &record)
    {
        Touch(PushedInterfaces(record));
        Touch(ComponentBlock(record));
    }
    void Branch(const ConfigDispatchBranch &branch) { Touch(BranchItems(branch)); }

    void Read(const ConfigRoot &root)
    {
        for (const ConfigModuleRecord &module : ConfigModules(root)) {
            Text(ModuleName(module));
            Text(ModuleNameSuffix(module));
            Touch(ModuleClassIds(module));
        }
        Touch(ConfigChannels(root));
        for (const ConfigComponentRecord &record : ConfigSingletons(root)) {
            Component(record);
        }
        const BusDescription &bus = root.Bus;
        Touch(ConfigRestrictedInterfaces(bus));
        for (const ConfigEventSourceRecord &source : ConfigEventSources(bus)) {
            Touch(PushedInterfaces(source));
        }
        for (const ConfigComponentRecord &record : ConfigReceivers(bus)) {
            Component(record);
        }
        for (const ConfigComponentRecord &record : ConfigFilters(bus)) {
            Component(record);
        }
        Touch(ConfigDispatches(bus));
        for (const ConfigFilterListNode &node : ConfigFilterLists(bus)) {
            Branch(node.Pass);
            Branch(node.Fail);
        }
        for (const ConfigU32 &id : ConfigRoutedEventIds(bus)) {
            const ConfigRouteEntry *route = FindRoute(bus, id.Value);
            if (route != nullptr) {
                Touch(RouteItems(*route));
            }
        }
        const EventInfoManifest &manifest = root.Manifest;
        Touch(ManifestFieldData(manifest));
        for (const EventTypeEntry &type : ManifestEventTypes(manifest)) {
            uint16_t count = 0;
            const EventFieldEntry *fields = nullptr;
            if (QV_SUCCESS(GetEventTypeData(manifest, type.EventId, &count, &fields))) {
                Touch(std::span<const EventFieldEntry>(fields, count));
            }
            for (const EventFieldEntry &field : EventTypeFields(type)) {
                uint32_t size = 0;
                (void)GetFieldSizeByFieldId(manifest, field.FieldId, &size);
                Sum += size;
            }
        }
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    auto *blob = static_cast<uint8_t *>(std::malloc(size == 0 ? 1 : size));
    if (size != 0) {
        std::memcpy(blob, data, size);
    }
    if (QV_SUCCESS(ValidateAndFixUpConfig(blob, size))) {
        Reader reader;
        reader.Read(*GetConfigRoot(blob));
        g_Sink = reader.Sum;
    }
    std::free(blob);
    return 0;
}
