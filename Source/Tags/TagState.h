// The storage behind tag sets and tag collections: a bitmap for the small tags and a sorted array
// for the large ones, each made on first need, and a reference count. Several sets and
// collections may hold one state and see each other's changes; the state dies with its last
// holder. The count is atomic; the contents are not guarded.
#pragma once

#include <atomic>
#include <cstdint>

#include "ConfigValueList.h"
#include "ITagSet.h"
#include "StorageDefinitions.h"
#include "TagArray.h"
#include "TagBitmap.h"

class TagState : public PoolAllocated {
public:
    static constexpr uint32_t ArrayCapacity = 10;
    static constexpr uint32_t ArrayGrowth = 20;

    // A new empty state with one reference, or null when it cannot be allocated.
    static TagState *Create();

    void Reference() { m_References.fetch_add(1, std::memory_order_relaxed); }
    // Destroys the state when this was the last reference.
    void Dereference();

    // This (new) state becomes a copy of the source.
    STATUS Initialize(const TagState &source);

    STATUS GetTagCount(uint32_t *count) const;
    bool IsEmpty() const;
    bool ContainsTag(TagValue tag) const;
    // Every tag of this state is in the other (null: an empty one).
    bool IsSubsetOf(const TagState *other) const;
    // The same tags (null: an empty state).
    bool IsEqualTo(const TagState *other) const;
    // The first member that is not below the key, in the tag order.
    bool FirstNotBelow(TagValue key, TagValue *member) const;
    // One step of an enumeration: the small tags ascending, then the large ones; 0x8000001A at
    // the end.
    STATUS NextTag(TagEnumerationContext *context, TagValue *tag) const;

    // A failure stops at the failing tag; the tags added before it stay.
    STATUS AddTag(TagValue tag);
    STATUS AddTags(const TagValue *const *tags, uint32_t count);
    STATUS AddTags(const TagState &other);
    STATUS AddTags(const ConfigValueList *values);
    // Adds the tags of a situational-model record's two tag attributes; on failure nothing changes.
    STATUS AddTags(const RecordDefinition *definition, const RecordDescriptor *record);
    // Fills the record's two tag attributes from this state (buffers allocated under SM00).
    STATUS WriteTags(const RecordDefinition *definition, RecordDescriptor *record) const;
    void RemoveTag(TagValue tag);
    void RemoveTags(const TagState &other);
    // The large tags from low up to high, when low is large.
    void RemoveByLimits(TagValue low, TagValue high);
    void Clear();

    // Exchanges contents (not references) with another state.
    void SwapContents(TagState &other);

private:
    TagState() = default;
    ~TagState() = default;

    STATUS AddTagToBitmap(TagValue tag);
    STATUS AddTagToArray(TagValue tag);
    // A large tag that is this small tag, kept in the array.
    bool HoldsAsLargeTag(uint32_t smallTag) const;
    // Drops large tags that name a small tag the bitmap holds as well.
    void DropLargeFormsOfSmallTags();
    bool BitmapHolds(uint32_t smallTag) const { return m_Bitmap.HasBuffer() && m_Bitmap.Test(smallTag); }
    // No large tag names a small one: equal sets then have equal bitmaps and arrays.
    bool IsCanonical() const { return m_Array.Count() == 0 || !NamesSmallTag(m_Array[0]); }

    Tags::Bitmap m_Bitmap;
    Tags::Array m_Array;
    std::atomic<int32_t> m_References{1};
};
