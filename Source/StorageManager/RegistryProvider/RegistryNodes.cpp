/*
 * Keeps the tree's sibling lists and writes a subtree depth first, each node ahead of its
 * children. The file holds no parent links or child counts: the loader hangs a node under the
 * latest store, collection or record it has read, so the order of writing is part of the format.
 * Named nodes own pool copies of their name and data. Nothing here takes the mutex; the caller
 * holds it.
 */
#include "RegistryNodes.h"

#include <cstring>

#include "Trace.h"

namespace {

constexpr uint32_t REGISTRY_NAME_TAG = PoolTag("RgNm");
constexpr uint32_t REGISTRY_DATA_TAG = PoolTag("RgDt");

STATUS WriteBytes(QV_FILE_HANDLE file, const void *data, uint32_t length)
{
    uint32_t written = 0;
    STATUS status = QvWriteFile(file, data, length, &written);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "Failed write: %!STATUS!", status);
    }
    return status;
}

} // namespace

RegistryNode *RegistryNode::FindChild(const void *key) const
{
    // A linear search that returns the first match. Matches casts the key unchecked, so its type
    // must suit the children's kind.
    for (RegistryNode *child = FirstChild; child != nullptr; child = child->Next) {
        if (child->Matches(key)) {
            return child;
        }
    }
    return nullptr;
}

// Overwrites the child's links, so the child must not be on another list. Duplicates are not
// looked for.
void RegistryNode::AppendChild(RegistryNode *child)
{
    child->Parent = this;
    child->Previous = LastChild;
    child->Next = nullptr;
    if (LastChild != nullptr) {
        LastChild->Next = child;
    } else {
        FirstChild = child;
    }
    LastChild = child;
}

void RegistryNode::Unlink()
{
    // A node without a neighbour on one side is that end of the list, so the parent's pointer
    // moves instead. Removing A from A, B makes B the first child; removing B as well leaves both
    // ends null.
    if (Previous != nullptr) {
        Previous->Next = Next;
    } else if (Parent != nullptr) {
        Parent->FirstChild = Next;
    }
    if (Next != nullptr) {
        Next->Previous = Previous;
    } else if (Parent != nullptr) {
        Parent->LastChild = Previous;
    }
    // With the links cleared, a second Unlink changes nothing. The node's own children stay
    // attached.
    Previous = Next = nullptr;
    Parent = nullptr;
}

bool RegistryGuidNode::Matches(const void *key) const
{
    return std::memcmp(&Guid, key, sizeof(GUID)) == 0;
}

STATUS RegistryGuidNode::Write(QV_FILE_HANDLE file) const
{
    uint8_t bytes[1 + sizeof(GUID)];
    bytes[0] = Kind;
    std::memcpy(bytes + 1, &Guid, sizeof(GUID));
    return WriteBytes(file, bytes, sizeof(bytes));
}

RegistryNamedNode::~RegistryNamedNode()
{
    FreePool(Name.Buffer, REGISTRY_NAME_TAG);
    FreePool(Data, REGISTRY_DATA_TAG);
}

STATUS RegistryNamedNode::SetName(PCUNICODE_STRING name)
{
    // UTF-16 is two bytes a unit: an odd length would lose its last byte to the terminator, and
    // the node would match neither its own name nor, after a reload, anything after it.
    if (name->Length % sizeof(WCHAR) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // A 6-byte name takes 8 bytes, with the terminator at unit 3. Length stays 6, so neither the
    // file nor Matches sees the terminator.
    auto *copy = static_cast<WCHAR *>(
        AllocatePool(PagedPool, size_t(name->Length) + sizeof(WCHAR), REGISTRY_NAME_TAG));
    if (copy == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(copy, name->Buffer, name->Length);
    copy[name->Length / sizeof(WCHAR)] = 0;
    Name = {name->Length, USHORT(name->Length + sizeof(WCHAR)), copy};
    return STATUS_SUCCESS;
}

STATUS RegistryNamedNode::SetData(const void *data, uint32_t length)
{
    auto *copy = static_cast<uint8_t *>(AllocatePool(PagedPool, length, REGISTRY_DATA_TAG));
    if (copy == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // With length 0 the data pointer is not read.
    if (length != 0) {
        std::memcpy(copy, data, length);
    }
    // Freed only after the copy is filled, so the new bytes may come from the old buffer.
    FreePool(Data, REGISTRY_DATA_TAG);
    Data = copy;
    DataLength = length;
    return STATUS_SUCCESS;
}

bool RegistryNamedNode::Matches(const void *key) const
{
    const auto *name = static_cast<PCUNICODE_STRING>(key);
    // Lengths are compared first, which keeps memcmp within both names. The match is exact, case
    // included.
    return name->Length == Name.Length && std::memcmp(name->Buffer, Name.Buffer, Name.Length) == 0;
}

STATUS RegistryNamedNode::Write(QV_FILE_HANDLE file) const
{
    // The tag, the name's byte length and the name make up a record. An attribute adds a 4-byte
    // length and its data: a 4-byte name with 3 data bytes takes 1 + 2 + 4 + 4 + 3 = 14 bytes.
    uint8_t header[1 + sizeof(uint16_t)];
    header[0] = Kind;
    std::memcpy(header + 1, &Name.Length, sizeof(uint16_t));
    STATUS status = WriteBytes(file, header, sizeof(header));
    if (QV_SUCCESS(status)) {
        status = WriteBytes(file, Name.Buffer, Name.Length);
    }
    if (QV_SUCCESS(status) && Kind == REGISTRY_ATTRIBUTE) {
        status = WriteBytes(file, &DataLength, sizeof(DataLength));
        if (QV_SUCCESS(status)) {
            status = WriteBytes(file, Data, DataLength);
        }
    }
    return status;
}

void FreeRegistrySubtree(RegistryNode *node)
{
    RegistryNode *child = node->FirstChild;
    while (child != nullptr) {
        // Read before the call, which deletes the child.
        RegistryNode *next = child->Next;
        FreeRegistrySubtree(child);
        child = next;
    }
    delete node;
}

STATUS WriteRegistrySubtree(const RegistryNode *node, QV_FILE_HANDLE file)
{
    // Success lets the siblings carry on. The children must be left out too: records of a skipped
    // collection would load under whichever collection was written before it.
    if (node->IsVolatile()) {
        return STATUS_SUCCESS;
    }
    STATUS status = node->Write(file);
    for (const RegistryNode *child = node->FirstChild; child != nullptr && QV_SUCCESS(status);
         child = child->Next) {
        status = WriteRegistrySubtree(child, file);
    }
    return status;
}
