#include <cstring>

#include "StorageDefinitions.h"

RecordDescriptor *AllocateRecordDescriptor(uint32_t attributeCount)
{
    const size_t size = sizeof(RecordDescriptor) + size_t(attributeCount) * sizeof(RecordDescriptorEntry);
    auto *descriptor =
        static_cast<RecordDescriptor *>(AllocatePool(PagedPool, size, RECORD_DESCRIPTOR_POOL_TAG));
    if (descriptor != nullptr) {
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
    for (uint32_t i = 0; i < record.AttributeCount; ++i) {
        const GUID *guid = record.Attributes[i].Guid;
        if (guid != nullptr && *guid == attribute) {
            *index = i;
            return true;
        }
    }
    return false;
}
