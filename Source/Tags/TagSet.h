// The TagSet component (class 0x40D): a set of tags over a tag state that it makes on first need,
// shares with the collections it hands out, or takes from a collection.
#pragma once

#include "ComponentModel.h"
#include "ITagSet.h"

class TagSet : public Implements<ITagSet> {
public:
    explicit TagSet(ComponentContext *owner) : ObjectBase(owner) {}

    STATUS PopulateByCollection(ITagCollection *collection, bool share) override;
    STATUS PopulateByArray(const TagValue *const *tags, uint32_t count) override;
    STATUS PopulateByConfig(const ConfigValueList *values) override;
    STATUS PopulateByRecordDescriptor(const RecordDefinition *definition,
                                      const RecordDescriptor *record) override;
    void RemoveCollection(ITagCollection *collection) override;
    void RemoveArray(const TagValue *const *tags, uint32_t count) override;
    STATUS RemoveByLimits(ITagCollection *limits) override;
    void Clear() override;
    STATUS WriteToRecordDescriptor(const RecordDefinition *definition, RecordDescriptor *record) override;
    STATUS ProduceTagCollection(bool share, ITagCollection **collection) override;
    STATUS IsEqual(ITagSet *other, bool *equal) override;
    STATUS IsSubset(ITagSet *other, bool *subset) override;
    STATUS IsSuperset(ITagSet *other, bool *superset) override;
    STATUS IsEmpty(bool *empty) override;
    STATUS TagExistsInLimits(ITagSet *limits, bool *exists) override;

protected:
    ~TagSet() override;

private:
    // The set's state, made empty when it has none; 0xC000009A when that fails.
    STATUS EnsureState();
    // Every ITagSet is a TagSet: the interface is made only by this class's factory.
    static TagState *StateOf(ITagSet *set) { return static_cast<TagSet *>(set)->m_State; }

    TagState *m_State = nullptr;
};

// The class factory: a new set without state. "Failed allocation of tag set" and 0xC000009A when
// it cannot be allocated.
STATUS TagSetFactory(ComponentContext *owner, IObject **object);
