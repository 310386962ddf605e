/*
 * Keeps a range of tag numbers as bits in 32-bit words of pool memory, bit 0 standing for the
 * start of the range. The three initializers share one allocation step and differ in how they fill
 * the buffer. The header holds the size in bits and refers to the buffer, and the word loops take
 * their length from it, so range, header and buffer have to change together.
 */
#include "TagBitmap.h"

#include <cstring>
#include <utility>

#include "Trace.h"

namespace Tags {

Bitmap::~Bitmap()
{
    FreePool(m_Buffer, POOL_TAG_BITMAP);
}

STATUS Bitmap::AllocateBitmapBuffer(uint32_t start, uint32_t end)
{
    if (end > BITMAP_LARGEST_END || end < start) {
        QV_TRACE(TRACE_ERROR, FAC_TAGS, "Large end-offset used:%!STATUS!", STATUS_INVALID_PARAMETER_2);
        return STATUS_INVALID_PARAMETER_2;
    }
    const uint32_t bits = end - start;
    // Rounds up to whole words: 33 bits take 2 words, 8 bytes. The old buffer is freed only once
    // this has succeeded, so a failure leaves the bitmap as it was.
    auto *buffer = static_cast<uint32_t *>(AllocatePool(PagedPool, (bits + 31) / 32 * 4, POOL_TAG_BITMAP));
    if (buffer == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_TAGS, "AllocateBitmapBuffer failed");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    FreePool(m_Buffer, POOL_TAG_BITMAP);
    m_Buffer = buffer;
    m_Start = start;
    m_End = end;
    RtlInitializeBitMap(&m_Header, m_Buffer, bits);
    return STATUS_SUCCESS;
}

STATUS Bitmap::Initialize(uint32_t start, uint32_t end)
{
    STATUS status = AllocateBitmapBuffer(start, end);
    if (QV_SUCCESS(status)) {
        ClearAll();
    }
    return status;
}

STATUS Bitmap::InitializeByBuffer(const void *buffer, uint32_t start, uint32_t end)
{
    STATUS status = AllocateBitmapBuffer(start, end);
    if (QV_SUCCESS(status)) {
        // The copy below moves whole bytes: for 40 bits it fills 5 of the 8 allocated, and
        // clearing first leaves the other 3 zero.
        ClearAll();
        std::memcpy(m_Buffer, buffer, (end - start) / 8);
    }
    return status;
}

STATUS Bitmap::InitializeByBitmap(const Bitmap &other)
{
    STATUS status = AllocateBitmapBuffer(other.m_Start, other.m_End);
    if (QV_SUCCESS(status)) {
        std::memcpy(m_Buffer, other.m_Buffer, WordCount() * sizeof(uint32_t));
    }
    return status;
}

uint32_t Bitmap::NextSetBit(uint32_t from) const
{
    uint32_t offset = from < m_Start ? 0 : from - m_Start;
    const uint32_t size = m_Header.SizeOfBitMap;
    for (uint32_t word = offset / 32; offset < size; ++word, offset = word * 32) {
        // Masks off the bits below the offset: from 70 with start 0 looks in word 2 without its
        // lowest 6 bits. Later words start at a multiple of 32 and are taken whole.
        uint32_t bits = m_Buffer[word] & (~0u << (offset % 32));
        if (bits != 0) {
            uint32_t found = word * 32 + uint32_t(__builtin_ctz(bits));
            return found < size ? m_Start + found : BITMAP_NOT_FOUND;
        }
    }
    return BITMAP_NOT_FOUND;
}

bool Bitmap::AnySet() const
{
    for (uint32_t i = 0; i < WordCount(); ++i) {
        if (m_Buffer[i] != 0) {
            return true;
        }
    }
    return false;
}

bool Bitmap::SameMembers(const Bitmap &other) const
{
    if (m_Buffer != nullptr && other.m_Buffer != nullptr) {
        return std::memcmp(m_Buffer, other.m_Buffer, WordCount() * sizeof(uint32_t)) == 0;
    }
    // At most one side has a buffer here; the two match when that side has no bit set.
    return !(m_Buffer != nullptr ? AnySet() : other.m_Buffer != nullptr && other.AnySet());
}

// The caller must supply at least WordCount() words.
void Bitmap::Or(const uint32_t *words)
{
    for (uint32_t i = 0; i < WordCount(); ++i) {
        m_Buffer[i] |= words[i];
    }
}

void Bitmap::AndNot(const Bitmap &other)
{
    for (uint32_t i = 0; i < WordCount(); ++i) {
        m_Buffer[i] &= ~other.m_Buffer[i];
    }
}

void Bitmap::Swap(Bitmap &other)
{
    std::swap(m_Start, other.m_Start);
    std::swap(m_End, other.m_End);
    std::swap(m_Header, other.m_Header);
    std::swap(m_Buffer, other.m_Buffer);
}

} // namespace Tags
