// The tag-set interfaces. A TagSet (class 0x40D, interface 2100) holds a set of tags; it is made
// only by class id. A tag collection is an enumerable view of a set's tags that events, result
// sets and record attributes carry: it shares the set's storage or holds a private copy, answers
// no interface id, and is released through its object base.
//
// Sets and the collections that share their storage see each other's changes at once; nothing
// is locked, so one thread at a time may change them and nobody may read them meanwhile.
#pragma once

#include <cstdint>

#include "ConfigValueList.h"
#include "ObjectBase.h"
#include "TagValue.h"

class TagState;
struct RecordDefinition;
struct RecordDescriptor;

// A set kept in a situational-model record lives in two attributes named by these GUIDs: a
// 64-byte bitmap of the small tags and the large tags as ascending 8-byte values. Buffers a set
// puts into a record descriptor come from the pool under TAG_ATTRIBUTE_POOL_TAG, and whoever frees
// the descriptor's buffers frees them with it.
inline constexpr GUID TAG_BITMAP_ATTRIBUTE_ID = {
    0xc68df783, 0xec90, 0x43ab, {0xb6, 0xb3, 0x03, 0x00, 0x17, 0x00, 0xcc, 0x2b}};
inline constexpr GUID TAG_ARRAY_ATTRIBUTE_ID = {
    0xf8e11898, 0x7dc7, 0x4025, {0xab, 0xc3, 0xb9, 0x30, 0x75, 0x3f, 0x29, 0x11}};
inline constexpr uint32_t TAG_BITMAP_BYTES = SMALL_TAG_COUNT / 8;
inline constexpr uint32_t TAG_ATTRIBUTE_POOL_TAG = PoolTag("SM00");

// Where an enumeration stands; owned by its caller.
struct TagEnumerationContext {
    uint8_t SmallTagsDone;
    uint8_t LargeTagsDone;
    uint32_t NextPosition; // a bit number in the bitmap, then an element index in the array
};

// GetFirstTag flag: start at the first large tag.
inline constexpr uint32_t TAG_ENUMERATE_LARGE_ONLY = 0x1;

class ITagCollection : public virtual IObject {
public:
    // Always 8.
    virtual uint32_t GetElementSize() = 0;
    // Small plus large tags; 0xC0000095 if the sum passes 32 bits.
    virtual STATUS GetTagCount(uint32_t *count) = 0;
    // The small tags in ascending order, then the large ones. *length is the caller's buffer size
    // (below 8: 0xC0000023) and is 8 on every return; 0x8000001A after the last tag.
    virtual STATUS GetFirstTag(uint32_t flags, TagEnumerationContext *context, uint32_t *length,
                               TagValue *tag) = 0;
    virtual STATUS GetNextTag(TagEnumerationContext *context, uint32_t *length, TagValue *tag) = 0;
    virtual bool ContainsTag(const TagValue *tag) = 0;
    virtual TagState *GetState() = 0;

protected:
    ~ITagCollection() = default;
};

class ITagSet : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_ITagSet;

    // With share the set takes the collection's storage as its own (callers share into new, empty
    // sets; a set that held tags drops them); without, the collection's tags are added.
    virtual STATUS PopulateByCollection(ITagCollection *collection, bool share) = 0;
    // Adds each tag; a failure stops at the failing tag, those before it stay added.
    virtual STATUS PopulateByArray(const TagValue *const *tags, uint32_t count) = 0;
    // Every entry must be an 8-byte tag value (type 3), else 0xE0000002 with the entries before
    // the bad one added.
    virtual STATUS PopulateByConfig(const ConfigValueList *values) = 0;
    // Adds the tags of a situational-model record's two tag attributes (callers use it on new,
    // empty sets). A missing attribute definition gives 0xC0000225, an attribute of the wrong
    // length 0xE0010001, large tags out of order 0xC000000D; on failure the set is unchanged.
    virtual STATUS PopulateByRecordDescriptor(const RecordDefinition *definition,
                                              const RecordDescriptor *record) = 0;
    virtual void RemoveCollection(ITagCollection *collection) = 0;
    // Tags that are not members are ignored.
    virtual void RemoveArray(const TagValue *const *tags, uint32_t count) = 0;
    // Removes the large tags from the collection's first tag up to its second (or only) one, when
    // the first is large; small tags are never removed this way.
    virtual STATUS RemoveByLimits(ITagCollection *limits) = 0;
    // Empties the set, keeping its buffers.
    virtual void Clear() = 0;
    // Fills the record's two tag attributes, emptying those the set has no tags for; a failure
    // may leave one attribute written.
    virtual STATUS WriteToRecordDescriptor(const RecordDefinition *definition, RecordDescriptor *record) = 0;
    // A collection of the set's storage with share, of a private copy without.
    virtual STATUS ProduceTagCollection(bool share, ITagCollection **collection) = 0;
    virtual STATUS IsEqual(ITagSet *other, bool *equal) = 0;
    // Every tag of this set is in the other.
    virtual STATUS IsSubset(ITagSet *other, bool *subset) = 0;
    virtual STATUS IsSuperset(ITagSet *other, bool *superset) = 0;
    virtual STATUS IsEmpty(bool *empty) = 0;
    // Whether the set's first member not below the limits' first tag is also not above their
    // second (or only) tag.
    virtual STATUS TagExistsInLimits(ITagSet *limits, bool *exists) = 0;

protected:
    ~ITagSet() = default;
};
