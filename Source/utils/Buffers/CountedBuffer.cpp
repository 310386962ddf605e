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
    return first->Length == second->Length &&
           (first->Length == 0 || std::memcmp(first->Data, second->Data, first->Length) == 0);
}

void FreeCountedBuffer(CountedBuffer *buffer)
{
    FreePool(buffer->Data, COUNTED_BUFFER_TAG);
    buffer->Data = nullptr;
    buffer->Length = 0;
}

uint32_t CompareMemoryGeneric(const void *first, const void *second, size_t length)
{
    int result = length == 0 ? 0 : std::memcmp(first, second, length);
    if (result < 0) {
        return COMPARE_MEMORY_LESS;
    }
    return result > 0 ? COMPARE_MEMORY_GREATER : COMPARE_MEMORY_EQUAL;
}
