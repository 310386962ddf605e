/*
 * Forwards counting, lookup and enumeration to one tag state, whose reference the collection holds
 * until it is destroyed; the place in an enumeration is kept in the caller's context, not here.
 */
#include "TagCollection.h"

#include "TagState.h"
#include "Trace.h"

namespace {
// Every enumeration call answers with the element size and refuses a smaller buffer.
bool BufferFits(uint32_t *length)
{
    // The length is read before it is overwritten, so a caller offering 4 bytes is refused and
    // finds the needed 8 in its place.
    const uint32_t given = *length;
    *length = sizeof(TagValue);
    if (given < sizeof(TagValue)) {
        QV_TRACE(TRACE_ERROR, FAC_TAGS, "Insufficient input buffer length:%u", given);
        return false;
    }
    return true;
}
} // namespace

TagCollection::~TagCollection()
{
    m_State->Dereference();
}

STATUS TagCollection::QueryInterface(uint32_t, void **object)
{
    *object = nullptr;
    return STATUS_NOINTERFACE;
}

uint32_t TagCollection::GetElementSize()
{
    return sizeof(TagValue);
}

STATUS TagCollection::GetTagCount(uint32_t *count)
{
    return m_State->GetTagCount(count);
}

STATUS TagCollection::GetFirstTag(uint32_t flags, TagEnumerationContext *context, uint32_t *length,
                                  TagValue *tag)
{
    // A refused call returns before the context is set up.
    if (!BufferFits(length)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    *context = {uint8_t((flags & TAG_ENUMERATE_LARGE_ONLY) != 0), 0, 0};
    return m_State->NextTag(context, tag);
}

STATUS TagCollection::GetNextTag(TagEnumerationContext *context, uint32_t *length, TagValue *tag)
{
    // The context is untouched on refusal, so the same step can be repeated with a larger buffer.
    if (!BufferFits(length)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    return m_State->NextTag(context, tag);
}

bool TagCollection::ContainsTag(const TagValue *tag)
{
    return m_State->ContainsTag(*tag);
}
