/*
 * Allocates and frees record descriptors, each a single pool block with its entries behind the
 * header, and finds an attribute's index in a record definition by GUID.
 */
#include <cstring>

#include "StorageDefinitions.h"

RecordDescriptor *AllocateRecordDescriptor(uint32_t attributeCount)
{
    const size_t size = sizeof(RecordDescriptor) + size_t(attributeCount) * sizeof(RecordDescriptorEntry);
    auto *descriptor =
        static_cast<RecordDescriptor *>(AllocatePool(PagedPool, size, RECORD_DESCRIPTOR_POOL_TAG));
    if (descriptor != nullptr) {
        // Pool memory is cleared so that every entry starts with a zero length and status; the
        // count is set afterwards or it would be wiped.
        std::memset(static_cast<void *>(descriptor), 0, size);
        descriptor->AttributeCount = attributeCount;
    }
    return descriptor;
}

void FreeRecordDescriptor(RecordDescriptor *descriptor)
{
    FreePool(descriptor, RECORD_DESCRIPTOR_POOL_TAG);
}

bool FindAttributeIndex(const RecordDefinition &record, const GUID &attribute, uint32_t *index)
{
    // Compared as two words: records of many attributes are searched often.
    uint64_t wanted[2];
    std::memcpy(wanted, &attribute, sizeof(wanted));
    // Entries without a GUID are skipped, and the first match wins. Without a match, *index is
    // left unwritten.
    for (uint32_t i = 0; i < record.AttributeCount; ++i) {
        const GUID *guid = record.Attributes[i].Guid;
        uint64_t words[2];
        if (guid != nullptr) {
            std::memcpy(words, guid, sizeof(words));
            if (words[0] == wanted[0] && words[1] == wanted[1]) {
                *index = i;
                return true;
            }
        }
    }
    return false;
}
