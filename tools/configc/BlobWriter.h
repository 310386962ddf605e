// The byte image of a configuration blob under construction: records are appended or reserved
// and filled in place, and each pointer field is recorded with its target. Finish links the
// recorded slots into the blob's chain in ascending order of their position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

class BlobWriter {
public:
    uint32_t Size() const { return uint32_t(m_Bytes.size()); }

    // Appends size bytes (zeroed when data is null) and returns their offset.
    uint32_t Append(const void *data, size_t size);
    uint32_t Reserve(size_t size) { return Append(nullptr, size); }

    // Writes a packed record or integer at offset (the bytes must already exist).
    template <typename T> void Put(uint32_t offset, const T &value)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        PutBytes(offset, &value, sizeof(value));
    }
    void PutBytes(uint32_t offset, const void *data, size_t size);

    // The 8-byte field at slot points at target; target 0 is a null pointer.
    void Point(uint32_t slot, uint32_t target);

    // Links the slots (the first must be the one at firstSlot), then hands out the bytes.
    std::vector<uint8_t> Finish(uint32_t firstSlot);

private:
    std::vector<uint8_t> m_Bytes;
    std::vector<std::pair<uint32_t, uint32_t>> m_Slots; // {slot, target}
};
