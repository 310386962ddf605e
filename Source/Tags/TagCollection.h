// A tag collection: the enumerable view of one tag state, shared with a set or private to the
// collection. Made only by a set's ProduceTagCollection; answers no interface id.
#pragma once

#include "ITagSet.h"

class TagCollection : public virtual ObjectBase, public ITagCollection {
public:
    // Takes over one reference of the state.
    TagCollection(void *owner, TagState *state) : ObjectBase(owner), m_State(state) {}

    STATUS QueryInterface(uint32_t interfaceId, void **object) override;

    uint32_t GetElementSize() override;
    STATUS GetTagCount(uint32_t *count) override;
    STATUS GetFirstTag(uint32_t flags, TagEnumerationContext *context, uint32_t *length,
                       TagValue *tag) override;
    STATUS GetNextTag(TagEnumerationContext *context, uint32_t *length, TagValue *tag) override;
    bool ContainsTag(const TagValue *tag) override;
    TagState *GetState() override { return m_State; }

protected:
    ~TagCollection() override;

private:
    TagState *m_State;
};
