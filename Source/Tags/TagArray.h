// The sorted array of a tag state's large tags: strictly ascending in the tag order, no two equal,
// grown by a fixed number of elements when full (allocation tag TG01).
#pragma once

#include <cstdint>

#include "Pool.h"
#include "Status.h"
#include "TagValue.h"

namespace Tags {

inline constexpr uint32_t POOL_TAG_ARRAY = PoolTag("TG01");

class Array {
public:
    static constexpr uint32_t ElementSize = sizeof(TagValue);

    Array() = default;
    ~Array();
    Array(const Array &) = delete;
    Array &operator=(const Array &) = delete;

    // An empty array with room for capacity elements.
    STATUS Initialize(uint32_t capacity, uint32_t growth);
    // A copy: same growth, capacity the other's count (its capacity when it is empty); no buffer
    // when both are 0.
    STATUS InitializeByArray(const Array &other);
    // A copy of count elements, which must be strictly ascending ("Input buffer is not sorted",
    // 0xC000000D); capacity and count are the element count.
    STATUS InitializeByBuffer(const TagValue *elements, uint32_t count, uint32_t growth);

    bool HasBuffer() const { return m_Buffer != nullptr; }
    uint32_t Count() const { return m_Count; }
    uint32_t Capacity() const { return m_Capacity; }
    TagValue operator[](uint32_t index) const { return m_Buffer[index]; }
    const TagValue *Elements() const { return m_Buffer; }

    // Element by element equal in the tag order.
    bool SameTags(const Array &other) const;
    // True when an element equals the key; *position is where it is or would be inserted.
    bool Search(TagValue key, uint32_t *position) const;
    // An element equal to the tag already there: no change.
    STATUS AddTag(TagValue tag);
    void Remove(uint32_t position) { RemoveRange(position, 1); }
    void RemoveRange(uint32_t position, uint32_t count);
    void Clear() { m_Count = 0; }

    void Swap(Array &other);

private:
    // Capacity + growth and its size in bytes, each fitting 32 bits, else 0xC0000095.
    static STATUS VerifyBufferLength(uint32_t capacity, uint32_t growth, uint32_t *newCapacity);
    STATUS AllocateArrayBuffer(uint32_t capacity);
    STATUS ReAllocateArrayBuffer();

    uint32_t m_Capacity = 0;
    uint32_t m_Count = 0;
    uint32_t m_Growth = 0;
    TagValue *m_Buffer = nullptr;
};

} // namespace Tags
