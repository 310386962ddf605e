// The bitmap of a tag state: bit n set means that tag start + n is a member. It owns its buffer
// (allocation tag TG00); in a tag state it always covers [0, 512), 64 bytes.
#pragma once

#include <cstdint>

#include "BitMap.h"
#include "Pool.h"
#include "Status.h"

namespace Tags {

inline constexpr uint32_t POOL_TAG_BITMAP = PoolTag("TG00");
inline constexpr uint32_t BITMAP_LARGEST_END = 0x7FFFFFFF;

class Bitmap {
public:
    Bitmap() = default;
    ~Bitmap();
    Bitmap(const Bitmap &) = delete;
    Bitmap &operator=(const Bitmap &) = delete;

    // A zeroed buffer for [start, end): 0xC00000F0 for an end above 0x7FFFFFFF, 0xC000009A when
    // the buffer cannot be had.
    STATUS Initialize(uint32_t start, uint32_t end);
    // The same range holding a private copy of the caller's (end - start) / 8 bytes.
    STATUS InitializeByBuffer(const void *buffer, uint32_t start, uint32_t end);
    // A private copy of another bitmap.
    STATUS InitializeByBitmap(const Bitmap &other);

    bool HasBuffer() const { return m_Buffer != nullptr; }
    uint32_t Start() const { return m_Start; }
    uint32_t End() const { return m_End; }
    uint32_t WordCount() const { return (m_Header.SizeOfBitMap + 31) / 32; }
    const uint32_t *Words() const { return m_Buffer; }
    uint32_t *Words() { return m_Buffer; }

    // Bit numbers are tag numbers in [Start, End); no range check.
    void Set(uint32_t bit) { RtlSetBit(&m_Header, bit - m_Start); }
    void Clear(uint32_t bit) { RtlClearBit(&m_Header, bit - m_Start); }
    bool Test(uint32_t bit) const { return RtlTestBit(&m_Header, bit - m_Start); }
    // The first member at or after the bit number, without wrapping; BITMAP_NOT_FOUND when none.
    uint32_t NextSetBit(uint32_t from) const;
    uint32_t NumberOfSetBits() const { return RtlNumberOfSetBits(&m_Header); }
    bool AnySet() const;
    // The same bits set, a bitmap without buffer counting as all clear (same range assumed).
    bool SameMembers(const Bitmap &other) const;
    void ClearAll() { RtlClearAllBits(&m_Header); }

    // Word by word with another bitmap of the same range.
    void Or(const uint32_t *words);
    void AndNot(const Bitmap &other);

    void Swap(Bitmap &other);

private:
    STATUS AllocateBitmapBuffer(uint32_t start, uint32_t end);

    uint32_t m_Start = 0;
    uint32_t m_End = 0;
    BitArray m_Header{};
    uint32_t *m_Buffer = nullptr;
};

} // namespace Tags
