/*
 * Builds the blob in a growing byte vector addressed by offsets, which stay valid when it
 * reallocates. Pointer slots are only noted by Point and get their contents in Finish, which must
 * come last because it moves the bytes out.
 */
#include "BlobWriter.h"

#include <algorithm>

#include "ConfigSource.h"

uint32_t BlobWriter::Append(const void *data, size_t size)
{
    if (m_Bytes.size() + size > UINT32_MAX) {
        throw ConfigError("the configuration grows beyond 4 GB");
    }
    auto offset = uint32_t(m_Bytes.size());
    m_Bytes.resize(m_Bytes.size() + size);
    if (data != nullptr && size != 0) {
        std::memcpy(m_Bytes.data() + offset, data, size);
    }
    return offset;
}

void BlobWriter::PutBytes(uint32_t offset, const void *data, size_t size)
{
    if (uint64_t(offset) + size > m_Bytes.size()) {
        throw ConfigError("internal: write beyond the reserved bytes");
    }
    std::memcpy(m_Bytes.data() + offset, data, size);
}

void BlobWriter::Point(uint32_t slot, uint32_t target)
{
    m_Slots.emplace_back(slot, target);
}

std::vector<uint8_t> BlobWriter::Finish(uint32_t firstSlot)
{
    std::sort(m_Slots.begin(), m_Slots.end());
    if (m_Slots.empty() || m_Slots.front().first != firstSlot) {
        throw ConfigError("internal: the chain does not start at the root slot");
    }
    for (size_t i = 0; i < m_Slots.size(); i++) {
        auto [slot, target] = m_Slots[i];
        if (uint64_t(slot) + 8 > m_Bytes.size() || target >= m_Bytes.size() ||
            (i + 1 < m_Slots.size() && m_Slots[i + 1].first < slot + 8)) {
            throw ConfigError("internal: overlapping or misplaced pointer slot");
        }
        // The high half holds the distance to the next slot and the low half the target. With
        // slots at 16 and 40, the first stores 24 and the last stores 0, which ends the chain.
        uint32_t distance = i + 1 < m_Slots.size() ? m_Slots[i + 1].first - slot : 0;
        uint64_t word = uint64_t(distance) << 32 | target;
        std::memcpy(m_Bytes.data() + slot, &word, sizeof(word));
    }
    return std::move(m_Bytes);
}
