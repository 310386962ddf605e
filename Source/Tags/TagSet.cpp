/*
 * Implements set operations by passing them to a reference-counted tag state. Adding, writing to a
 * record and producing a collection first make sure that a state exists, while removing and
 * comparing treat a missing state as an empty set. Since a state can be shared with collections
 * and other sets, a change made through one holder shows in the others. Limits are passed as a
 * collection or set whose first two enumerated tags are the lower and upper bound.
 */
#include "TagSet.h"

#include "TagCollection.h"
#include "TagState.h"
#include "Trace.h"

namespace {
// The first tag of the limits and the second, or the first again when there is no second.
STATUS ReadLimits(ITagCollection *limits, TagValue *low, TagValue *high)
{
    TagEnumerationContext context{};
    uint32_t length = sizeof(TagValue);
    STATUS status = limits->GetFirstTag(0, &context, &length, low);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_TAGS, "Failed to retrieve the first tag: %!STATUS!", status);
        return status;
    }
    // Any failure here counts as having no second tag, so limits holding one tag t become the
    // range t to t. Tags after the second are not looked at.
    if (QV_FAILED(limits->GetNextTag(&context, &length, high))) {
        *high = *low;
    }
    return STATUS_SUCCESS;
}
} // namespace

TagSet::~TagSet()
{
    if (m_State != nullptr) {
        m_State->Dereference();
    }
}

STATUS TagSet::EnsureState()
{
    // An existing state is kept, so additions also reach the others that hold it.
    if (m_State == nullptr) {
        m_State = TagState::Create();
        if (m_State == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_TAGS, "Couldn't allocate TagState");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    return STATUS_SUCCESS;
}

STATUS TagSet::PopulateByCollection(ITagCollection *collection, bool share)
{
    TagState *state = collection->GetState();
    if (share) {
        // Sharing replaces this set's tags, while the path without it merges into them. The new
        // reference is taken before the old one is dropped, so the state stays alive even when
        // both are the same one.
        state->Reference();
        if (m_State != nullptr) {
            m_State->Dereference();
        }
        m_State = state;
        return STATUS_SUCCESS;
    }
    STATUS status = EnsureState();
    return QV_SUCCESS(status) ? m_State->AddTags(*state) : status;
}

STATUS TagSet::PopulateByArray(const TagValue *const *tags, uint32_t count)
{
    STATUS status = EnsureState();
    return QV_SUCCESS(status) ? m_State->AddTags(tags, count) : status;
}

STATUS TagSet::PopulateByConfig(const ConfigValueList *values)
{
    STATUS status = EnsureState();
    return QV_SUCCESS(status) ? m_State->AddTags(values) : status;
}

STATUS TagSet::PopulateByRecordDescriptor(const RecordDefinition *definition, const RecordDescriptor *record)
{
    STATUS status = EnsureState();
    return QV_SUCCESS(status) ? m_State->AddTags(definition, record) : status;
}

void TagSet::RemoveCollection(ITagCollection *collection)
{
    if (m_State != nullptr) {
        m_State->RemoveTags(*collection->GetState());
    }
}

void TagSet::RemoveArray(const TagValue *const *tags, uint32_t count)
{
    // Without a state the loop ends before its first pass.
    for (uint32_t i = 0; m_State != nullptr && i < count; ++i) {
        m_State->RemoveTag(*tags[i]);
    }
}

STATUS TagSet::RemoveByLimits(ITagCollection *limits)
{
    TagValue low = 0;
    TagValue high = 0;
    // Limits without a first tag hand their status to the caller, and nothing is removed.
    STATUS status = ReadLimits(limits, &low, &high);
    if (QV_SUCCESS(status) && m_State != nullptr) {
        m_State->RemoveByLimits(low, high);
    }
    return status;
}

void TagSet::Clear()
{
    if (m_State != nullptr) {
        m_State->Clear();
    }
}

STATUS TagSet::WriteToRecordDescriptor(const RecordDefinition *definition, RecordDescriptor *record)
{
    // A set that has no state yet still gets an empty one, so that the write empties the record's
    // tag attributes.
    STATUS status = EnsureState();
    return QV_SUCCESS(status) ? m_State->WriteTags(definition, record) : status;
}

STATUS TagSet::ProduceTagCollection(bool share, ITagCollection **collection)
{
    *collection = nullptr;
    // A state is needed even for an empty set: a sharing collection then sees tags that are added
    // later.
    STATUS status = EnsureState();
    if (QV_FAILED(status)) {
        return status;
    }
    // Whichever way is taken, state carries one reference meant for the collection: an added one
    // when shared, the initial one when copied.
    TagState *state = m_State;
    if (share) {
        state->Reference();
    } else {
        state = TagState::Create();
        status = state != nullptr ? state->Initialize(*m_State) : STATUS_INSUFFICIENT_RESOURCES;
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_TAGS, "TagState allocation failed:%!STATUS!", status);
            if (state != nullptr) {
                state->Dereference();
            }
            return status;
        }
    }
    auto *made = new TagCollection(GetOwner(), state);
    if (made == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_TAGS, "Failed allocation of tag collection");
        // No collection took over the reference, so it is given back here.
        state->Dereference();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *collection = made;
    return STATUS_SUCCESS;
}

STATUS TagSet::IsEqual(ITagSet *other, bool *equal)
{
    // A missing state on either side is compared as an empty set.
    const TagState *theirs = StateOf(other);
    *equal = m_State != nullptr ? m_State->IsEqualTo(theirs) : theirs == nullptr || theirs->IsEmpty();
    return STATUS_SUCCESS;
}

STATUS TagSet::IsSubset(ITagSet *other, bool *subset)
{
    *subset = m_State == nullptr || m_State->IsSubsetOf(StateOf(other));
    return STATUS_SUCCESS;
}

STATUS TagSet::IsSuperset(ITagSet *other, bool *superset)
{
    // Asks the reverse question, so the inclusion test exists once.
    return other->IsSubset(this, superset);
}

STATUS TagSet::IsEmpty(bool *empty)
{
    *empty = m_State == nullptr || m_State->IsEmpty();
    return STATUS_SUCCESS;
}

STATUS TagSet::TagExistsInLimits(ITagSet *limits, bool *exists)
{
    *exists = false;
    ITagCollection *collection = nullptr;
    // Sharing avoids copying the limits. Both bounds are read into locals, so the collection can
    // be released before they are used.
    STATUS status = limits->ProduceTagCollection(true, &collection);
    if (QV_FAILED(status)) {
        return status;
    }
    TagValue low = 0;
    TagValue high = 0;
    status = ReadLimits(collection, &low, &high);
    collection->Release();
    TagValue member = 0;
    // One lookup is enough: if the smallest member not below low is above high, no member lies
    // between them. A failed read leaves the answer false.
    if (QV_SUCCESS(status) && m_State != nullptr && m_State->FirstNotBelow(low, &member)) {
        *exists = CompareTags(member, high) <= 0;
    }
    return status;
}

STATUS TagSetFactory(ComponentContext *owner, IObject **object)
{
    auto *set = new TagSet(owner);
    *object = set;
    // The result was stored before this check, so the caller gets a null object on failure.
    if (set == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_TAGS, "Failed allocation of tag set");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}
