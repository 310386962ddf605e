// Tags: 64-bit values attached to processes, images, events and the host. Tags order by their
// high key (bits 32-47) and then their low word (bits 0-31), both unsigned; bits 48-63 are carried
// but never compared, so two tags that differ only there are the same tag.
//
// A small tag (bits 32-63 zero, low word below 512) is kept as one bit of a 512-bit bitmap; every
// other tag is large and kept in a sorted array. A large tag whose compared bits name a small tag
// (it differs from one only in bits 48-63) stays large, but is that small tag for membership,
// addition and removal: a set holds at most one of the two.
#pragma once

#include <cstdint>

typedef uint64_t TagValue;

inline constexpr uint64_t TAG_COMPARED_BITS = 0x0000FFFFFFFFFFFF;
inline constexpr uint32_t SMALL_TAG_COUNT = 512;

constexpr uint16_t TagHighKey(TagValue tag)
{
    return uint16_t(tag >> 32);
}

constexpr uint32_t TagLowWord(TagValue tag)
{
    return uint32_t(tag);
}

// The compared bits as one number: its order is the tag order.
constexpr uint64_t TagKey(TagValue tag)
{
    return tag & TAG_COMPARED_BITS;
}

constexpr bool IsSmallTag(TagValue tag)
{
    return tag < SMALL_TAG_COUNT;
}

// A small tag, or a large one that is a small tag for membership.
constexpr bool NamesSmallTag(TagValue tag)
{
    return TagKey(tag) < SMALL_TAG_COUNT;
}

// -1, 0 or 1 in the tag order.
constexpr int CompareTags(TagValue a, TagValue b)
{
    return TagKey(a) < TagKey(b) ? -1 : TagKey(a) > TagKey(b) ? 1 : 0;
}
