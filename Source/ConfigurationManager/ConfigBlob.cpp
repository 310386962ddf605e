/*
 * Resolves a fixed-up blob's header and root, and turns its names and event ids into views or
 * pointers inside the blob, so no result may outlive it.
 */
#include "ConfigBlob.h"

namespace {
ANSI_STRING CountedText(const ConfigPointer<char> &text, uint16_t lengthWithZero)
{
    // Without this test a length of 0 would wrap to 65535 below; a stored 6 gives Length 5 and
    // MaximumLength 6.
    if (lengthWithZero == 0 || text.Get() == nullptr) {
        return ANSI_STRING{0, 0, nullptr};
    }
    return ANSI_STRING{USHORT(lengthWithZero - 1), lengthWithZero, const_cast<char *>(text.Get())};
}
} // namespace

const ConfigHeader *GetConfigHeader(const void *blob)
{
    return static_cast<const ConfigHeader *>(blob);
}

const ConfigRoot *GetConfigRoot(const void *blob)
{
    return GetConfigHeader(blob)->Root.Get();
}

ANSI_STRING ModuleName(const ConfigModuleRecord &module)
{
    return CountedText(module.Name, module.NameLength);
}

ANSI_STRING ModuleNameSuffix(const ConfigModuleRecord &module)
{
    return CountedText(module.Suffix, module.SuffixLength);
}

const ConfigRouteEntry *FindRoute(const BusDescription &bus, uint32_t eventId)
{
    std::span<const ConfigU32> ids = ConfigRoutedEventIds(bus);
    const ConfigU32 *found = FindAscending(ids, eventId, [](const ConfigU32 &id) { return id.Value; });
    if (found == nullptr || bus.Routes.Get() == nullptr) {
        return nullptr;
    }
    // The id's position in the sorted list is also its route's index.
    return &ConfigRoutes(bus)[size_t(found - ids.data())];
}
