// The nodes of the registry tree. Siblings keep the order of creation; every node shares the
// registry's mutex, held across each operation on the tree.
#pragma once

#include <cstdint>

#include "Pool.h"
#include "QvFile.h"
#include "ReentrantMutex.h"
#include "RtlTypes.h"

// File tags, which are also the node kinds.
enum RegistryNodeKind : uint8_t {
    REGISTRY_ROOT = 0,
    REGISTRY_STORE = 1,
    REGISTRY_COLLECTION = 2,
    REGISTRY_RECORD = 3,
    REGISTRY_ATTRIBUTE = 4,
};

class RegistryNode : public PoolAllocated {
public:
    RegistryNode(RegistryNodeKind kind, ReentrantMutex *mutex) : Kind(kind), Mutex(mutex) {}
    virtual ~RegistryNode() = default;
    RegistryNode(const RegistryNode &) = delete;
    RegistryNode &operator=(const RegistryNode &) = delete;

    // The key is a GUID for stores and collections, a counted name for records and attributes.
    virtual bool Matches(const void *key) const = 0;
    // Writes the node's tag and fields.
    virtual STATUS Write(QV_FILE_HANDLE file) const = 0;
    // A volatile node is left out of the file with everything beneath it.
    virtual bool IsVolatile() const { return false; }

    bool Is(RegistryNodeKind kind) const { return Kind == kind; }
    RegistryNode *FindChild(const void *key) const;
    void AppendChild(RegistryNode *child);
    void Unlink();

    const RegistryNodeKind Kind;
    ReentrantMutex *const Mutex;
    RegistryNode *Previous = nullptr;
    RegistryNode *Next = nullptr;
    RegistryNode *Parent = nullptr;
    RegistryNode *FirstChild = nullptr;
    RegistryNode *LastChild = nullptr;
};

// Stores and collections.
class RegistryGuidNode final : public RegistryNode {
public:
    RegistryGuidNode(RegistryNodeKind kind, ReentrantMutex *mutex, const GUID &guid, uint8_t isVolatile)
        : RegistryNode(kind, mutex), Guid(guid), Volatile(isVolatile)
    {}
    bool Matches(const void *key) const override;
    STATUS Write(QV_FILE_HANDLE file) const override;
    bool IsVolatile() const override { return Volatile != 0; }

    const GUID Guid;
    const uint8_t Volatile;
};

// Records and attributes: a name of their own, and for attributes their data.
class RegistryNamedNode final : public RegistryNode {
public:
    RegistryNamedNode(RegistryNodeKind kind, ReentrantMutex *mutex, uint8_t isVolatile)
        : RegistryNode(kind, mutex), Volatile(isVolatile)
    {}
    ~RegistryNamedNode() override;
    // A copy of the name; STATUS_INVALID_PARAMETER for an odd byte length,
    // STATUS_INSUFFICIENT_RESOURCES when it cannot be made.
    STATUS SetName(PCUNICODE_STRING name);
    // Replaces the data with a copy of these bytes; the old data stays when the copy fails.
    STATUS SetData(const void *data, uint32_t length);

    bool Matches(const void *key) const override;
    STATUS Write(QV_FILE_HANDLE file) const override;
    bool IsVolatile() const override { return Volatile != 0; }

    UNICODE_STRING Name{};
    uint32_t DataLength = 0;
    uint8_t *Data = nullptr;
    const uint8_t Volatile;
};

// A tree holder: the registry's own node, whose children are the stores. It is never written.
class RegistryRootNode final : public RegistryNode {
public:
    explicit RegistryRootNode(ReentrantMutex *mutex) : RegistryNode(REGISTRY_ROOT, mutex) {}
    bool Matches(const void *) const override { return false; }
    STATUS Write(QV_FILE_HANDLE) const override { return STATUS_SUCCESS; }
};

// Frees a node and everything beneath it (no unlinking; for whole trees).
void FreeRegistrySubtree(RegistryNode *node);
// Writes a node and everything beneath it, leaving out volatile parts.
STATUS WriteRegistrySubtree(const RegistryNode *node, QV_FILE_HANDLE file);
