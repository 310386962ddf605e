/*
 * Renders the loaded registry as text, so that tests can compare whole trees as strings. The dump
 * holds a registry reference and the mutex while it walks the stores, and recursion adds one line
 * per node, indented two spaces a level. Loading and dumping in one call also closes the registry
 * again, so none may be loaded beforehand.
 */
#include <cstdio>

#include "RegistryState.h"
#include "RegistryTestSupport.h"
#include "Rtl.h"

namespace {

std::string Hex(const uint8_t *data, uint32_t length)
{
    std::string text;
    // Two digits and the terminating zero.
    char pair[3];
    for (uint32_t i = 0; i < length; i++) {
        std::snprintf(pair, sizeof(pair), "%02x", data[i]);
        text += pair;
    }
    return text;
}

// Prints only the first GUID field, in hex, so 0x10 shows as "C 10". Name lengths are in bytes,
// hence the halving, and each unit is cut to a char, which suits ASCII names only.
void DumpNode(const RegistryNode *node, int depth, std::string *dump)
{
    dump->append(size_t(depth) * 2, ' ');
    if (node->Is(REGISTRY_STORE) || node->Is(REGISTRY_COLLECTION)) {
        const auto *guidNode = static_cast<const RegistryGuidNode *>(node);
        char text[16];
        std::snprintf(text, sizeof(text), "%x", guidNode->Guid.Data1);
        *dump += (node->Is(REGISTRY_STORE) ? "S " : "C ") + std::string(text);
    } else {
        const auto *named = static_cast<const RegistryNamedNode *>(node);
        std::string name;
        for (USHORT i = 0; i < named->Name.Length / 2; i++) {
            name += char(named->Name.Buffer[i]);
        }
        *dump += (node->Is(REGISTRY_RECORD) ? "R " : "A ") + name;
        if (node->Is(REGISTRY_ATTRIBUTE)) {
            *dump += "=" + Hex(named->Data, named->DataLength);
        }
    }
    *dump += node->IsVolatile() ? " volatile\n" : "\n";
    for (const RegistryNode *child = node->FirstChild; child != nullptr; child = child->Next) {
        DumpNode(child, depth + 1, dump);
    }
}

} // namespace

std::string DumpRegistry()
{
    Registry *registry = nullptr;
    // Tells a missing registry from an empty one, whose dump is an empty string.
    if (QV_FAILED(AcquireRegistry(&registry))) {
        return "no registry";
    }
    std::string dump;
    AcquireReentrantMutex(&registry->Mutex);
    for (const RegistryNode *store = registry->Root->FirstChild; store != nullptr; store = store->Next) {
        DumpNode(store, 0, &dump);
    }
    ReleaseReentrantMutex(&registry->Mutex);
    ReleaseRegistry();
    return dump;
}

std::string LoadAndDump()
{
    UNICODE_STRING path = RtlConstantString(u"/opt/Veldmark/Registry.bin");
    if (QV_FAILED(OpenRegistryStore(&path))) {
        return "load failed";
    }
    std::string dump = DumpRegistry();
    CloseRegistryStore();
    return dump;
}
