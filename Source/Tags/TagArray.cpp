/*
 * Keeps tags in one pool buffer, in strictly ascending CompareTags order and without duplicates.
 * Search relies on that order and also yields the insertion position, which AddTag uses to keep
 * it. Capacity grows in steps of m_Growth, with the sizes checked for overflow before anything is
 * allocated. The initializers set m_Count to 0 before they allocate, because AllocateArrayBuffer
 * carries over as many elements as m_Count says.
 */
#include "TagArray.h"

#include <cstring>
#include <utility>

#include "SafeInt.h"
#include "Trace.h"

namespace Tags {

Array::~Array()
{
    FreePool(m_Buffer, POOL_TAG_ARRAY);
}

// Both the element count and its size in bytes must fit 32 bits. With 8-byte elements a capacity
// of 0x20000000 fails, as it would take 0x100000000 bytes. The byte count itself is not passed on.
STATUS Array::VerifyBufferLength(uint32_t capacity, uint32_t growth, uint32_t *newCapacity)
{
    ULONG bytes = 0;
    STATUS status = RtlULongAdd(capacity, growth, newCapacity);
    return QV_SUCCESS(status) ? RtlULongMult(*newCapacity, ElementSize, &bytes) : status;
}

// The capacity must be at least m_Count, since that many elements are copied. The old buffer is
// freed only after the copy, so a failed allocation leaves the array as it was.
STATUS Array::AllocateArrayBuffer(uint32_t capacity)
{
    auto *buffer =
        static_cast<TagValue *>(AllocatePool(PagedPool, size_t(capacity) * ElementSize, POOL_TAG_ARRAY));
    if (buffer == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_TAGS, "AllocateArrayBuffer failed");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (m_Count != 0) {
        std::memcpy(buffer, m_Buffer, size_t(m_Count) * ElementSize);
    }
    FreePool(m_Buffer, POOL_TAG_ARRAY);
    m_Buffer = buffer;
    m_Capacity = capacity;
    return STATUS_SUCCESS;
}

STATUS Array::ReAllocateArrayBuffer()
{
    uint32_t capacity = 0;
    STATUS status = VerifyBufferLength(m_Capacity, m_Growth, &capacity);
    return QV_SUCCESS(status) ? AllocateArrayBuffer(capacity) : status;
}

STATUS Array::Initialize(uint32_t capacity, uint32_t growth)
{
    uint32_t verified = 0;
    // A growth of 0 makes this a pure size check, and a refusal leaves the array untouched.
    STATUS status = VerifyBufferLength(capacity, 0, &verified);
    if (QV_FAILED(status)) {
        return status;
    }
    m_Count = 0;
    m_Growth = growth;
    return AllocateArrayBuffer(capacity);
}

STATUS Array::InitializeByArray(const Array &other)
{
    m_Count = 0;
    m_Growth = other.m_Growth;
    // A copy is cut to the elements in use: 5 tags in a buffer for 32 give a capacity of 5, so the
    // next new tag makes it grow. An empty source passes on its capacity instead.
    const uint32_t capacity = other.m_Count != 0 ? other.m_Count : other.m_Capacity;
    if (capacity == 0) {
        return STATUS_SUCCESS;
    }
    STATUS status = AllocateArrayBuffer(capacity);
    if (QV_SUCCESS(status)) {
        std::memcpy(m_Buffer, other.m_Buffer, size_t(other.m_Count) * ElementSize);
        m_Count = other.m_Count;
    }
    return status;
}

STATUS Array::InitializeByBuffer(const TagValue *elements, uint32_t count, uint32_t growth)
{
    for (uint32_t i = 1; i < count; ++i) {
        // Equal neighbours are refused as well as descending ones, and this happens before any
        // member changes.
        if (CompareTags(elements[i - 1], elements[i]) >= 0) {
            QV_TRACE(TRACE_ERROR, FAC_TAGS, "Input buffer is not sorted");
            return STATUS_INVALID_PARAMETER;
        }
    }
    m_Count = 0;
    m_Growth = growth;
    STATUS status = AllocateArrayBuffer(count);
    if (QV_SUCCESS(status) && count != 0) {
        std::memcpy(m_Buffer, elements, size_t(count) * ElementSize);
        m_Count = count;
    }
    return status;
}

bool Array::SameTags(const Array &other) const
{
    if (m_Count != other.m_Count) {
        return false;
    }
    // Most often the carried bits agree too.
    if (m_Count == 0 || std::memcmp(m_Buffer, other.m_Buffer, size_t(m_Count) * ElementSize) == 0) {
        return true;
    }
    // The bytes differ, but tags are equal when their keys are. Both arrays are sorted, so
    // comparing position by position is enough.
    for (uint32_t i = 0; i < m_Count; ++i) {
        if (TagKey(m_Buffer[i]) != TagKey(other.m_Buffer[i])) {
            return false;
        }
    }
    return true;
}

// Halving with the bounds as the insertion search needs them: the position is where the key is,
// or where it would go.
bool Array::Search(TagValue key, uint32_t *position) const
{
    // The key's place is never before low nor after high. For key 25 in 10, 20, 30, low moves to 1
    // and high to 2; then mid equals low, 20 is smaller, and the position is 2.
    uint32_t low = 0;
    uint32_t high = m_Count;
    if (m_Count == 0) {
        *position = 0;
        return false;
    }
    for (;;) {
        uint32_t mid = low + (high - low) / 2;
        int order = CompareTags(m_Buffer[mid], key);
        if (order == 0) {
            *position = mid;
            return true;
        }
        if (order > 0) {
            if (low == mid) {
                *position = low;
                return false;
            }
            high = mid;
        } else {
            if (low == mid) {
                *position = low + 1;
                return false;
            }
            low = mid;
        }
    }
}

STATUS Array::AddTag(TagValue tag)
{
    uint32_t position = 0;
    // A tag already present counts as success, and the stored element keeps its own carried bits.
    if (Search(tag, &position)) {
        return STATUS_SUCCESS;
    }
    if (m_Count == m_Capacity) {
        STATUS status = ReAllocateArrayBuffer();
        if (QV_FAILED(status)) {
            return status;
        }
    }
    // Position is an index, so it still holds after the buffer was replaced. The ranges overlap,
    // hence memmove.
    std::memmove(m_Buffer + position + 1, m_Buffer + position, size_t(m_Count - position) * ElementSize);
    m_Buffer[position] = tag;
    ++m_Count;
    return STATUS_SUCCESS;
}

// The range must lie within m_Count, or the unsigned subtraction wraps. Removing 2 of 5 elements
// at position 1 moves the last 2 down; the capacity stays.
void Array::RemoveRange(uint32_t position, uint32_t count)
{
    std::memmove(m_Buffer + position, m_Buffer + position + count,
                 size_t(m_Count - position - count) * ElementSize);
    m_Count -= count;
}

// Exchanges buffer ownership without allocating, so it cannot fail.
void Array::Swap(Array &other)
{
    std::swap(m_Capacity, other.m_Capacity);
    std::swap(m_Count, other.m_Count);
    std::swap(m_Growth, other.m_Growth);
    std::swap(m_Buffer, other.m_Buffer);
}

} // namespace Tags
