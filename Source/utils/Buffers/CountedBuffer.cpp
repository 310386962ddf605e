/*
 * Builds counted buffers with the bytes right behind the header, and compares or empties them.
 */
#include "CountedBuffer.h"

#include <cstring>

CountedBuffer *AllocateCountedBuffer(uint32_t length)
{
    auto *buffer = static_cast<CountedBuffer *>(
        AllocatePool(NonPagedPool, sizeof(CountedBuffer) + size_t(length), COUNTED_BUFFER_TAG));
    if (buffer == nullptr) {
        return nullptr;
    }
    buffer->Length = length;
    buffer->Data = reinterpret_cast<uint8_t *>(buffer + 1);
    return buffer;
}

bool EqualCountedBuffers(const CountedBuffer *first, const CountedBuffer *second)
{
    // Data is not read when both lengths are 0, so it may then be null.
    return first->Length == second->Length &&
           (first->Length == 0 || std::memcmp(first->Data, second->Data, first->Length) == 0);
}

// Not for a result of AllocateCountedBuffer, whose Data points inside its own block.
void FreeCountedBuffer(CountedBuffer *buffer)
{
    FreePool(buffer->Data, COUNTED_BUFFER_TAG);
    buffer->Data = nullptr;
    buffer->Length = 0;
}
