/*
 * Holds tags in two stores, a bitmap for small tags and a sorted array for large ones, and answers
 * queries over both. A large tag can name a small one and equal it in the tag order, so a tag may
 * sit in either store but must not sit in both. The add paths check the other store first and keep
 * the form already present; lookups and removals consider both. Counting and the equality test
 * rely on this. Array loops over such tags stop at the first element that names no small tag,
 * because those that do sort first.
 */
#include "TagState.h"

#include <cstring>

#include "SafeInt.h"
#include "Trace.h"

TagState *TagState::Create()
{
    return new TagState;
}

void TagState::Dereference()
{
    // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
    // The acquire-release order makes the other holders' earlier writes visible before the
    // deletion.
    if (m_References.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete this;
    }
}

// A store the source lacks is skipped, not cleared, which is why the target must be new. A failure
// at the array leaves the bitmap already copied, so the caller should drop the state.
STATUS TagState::Initialize(const TagState &source)
{
    if (source.m_Bitmap.HasBuffer()) {
        STATUS status = m_Bitmap.InitializeByBitmap(source.m_Bitmap);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_TAGS, "InitializeByBitmap failed:%!STATUS!", status);
            return status;
        }
    }
    if (source.m_Array.HasBuffer()) {
        STATUS status = m_Array.InitializeByArray(source.m_Array);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_TAGS, "InitializeByArray failed for short tags:%!STATUS!", status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

STATUS TagState::GetTagCount(uint32_t *count) const
{
    const uint32_t small = m_Bitmap.HasBuffer() ? m_Bitmap.NumberOfSetBits() : 0;
    // The plain sum is right because no tag is in both stores. The checked addition returns a
    // failure if it overflows 32 bits.
    return RtlULongAdd(small, m_Array.Count(), count);
}

bool TagState::IsEmpty() const
{
    return m_Array.Count() == 0 && !(m_Bitmap.HasBuffer() && m_Bitmap.AnySet());
}

bool TagState::HoldsAsLargeTag(uint32_t smallTag) const
{
    // Such tags sort before every other large tag.
    uint32_t position = 0;
    // The count test guards the access to element 0, and that element alone tells whether a search
    // can succeed.
    return m_Array.Count() != 0 && NamesSmallTag(m_Array[0]) && m_Array.Search(smallTag, &position);
}

bool TagState::ContainsTag(TagValue tag) const
{
    uint32_t position = 0;
    if (NamesSmallTag(tag) && BitmapHolds(uint32_t(TagKey(tag)))) {
        return true;
    }
    return m_Array.Count() != 0 && m_Array.Search(tag, &position);
}

bool TagState::IsSubsetOf(const TagState *other) const
{
    if (m_Bitmap.HasBuffer()) {
        const uint32_t *mine = m_Bitmap.Words();
        const uint32_t *theirs =
            other != nullptr && other->m_Bitmap.HasBuffer() ? other->m_Bitmap.Words() : nullptr;
        for (uint32_t word = 0; word < m_Bitmap.WordCount(); ++word) {
            // Takes the bits absent from the other bitmap one at a time, lowest first: mine 1110
            // and theirs 0010 leave 1100, so bit 2 is tested, then bit 3. Each may still be in the
            // other's array as a large tag.
            for (uint32_t missing = mine[word] & ~(theirs != nullptr ? theirs[word] : 0); missing != 0;
                 missing &= missing - 1) {
                if (other == nullptr ||
                    !other->HoldsAsLargeTag(word * 32 + uint32_t(__builtin_ctz(missing)))) {
                    return false;
                }
            }
        }
    }
    if (m_Array.Count() == 0) {
        return true;
    }
    if (other == nullptr) {
        return false;
    }
    // Both arrays ascend: one pass over each.
    const Tags::Array &theirs = other->m_Array;
    uint32_t j = 0;
    for (uint32_t i = 0; i < m_Array.Count(); ++i) {
        const TagValue tag = m_Array[i];
        // j never moves back: what is below this tag is also below the later ones.
        while (j < theirs.Count() && CompareTags(theirs[j], tag) < 0) {
            ++j;
        }
        if (j < theirs.Count() && CompareTags(theirs[j], tag) == 0) {
            continue;
        }
        // Absent from the other array, the tag can still be present as a bit in the other bitmap.
        if (!NamesSmallTag(tag) || !other->BitmapHolds(uint32_t(TagKey(tag)))) {
            return false;
        }
    }
    return true;
}

bool TagState::IsEqualTo(const TagState *other) const
{
    static const TagState empty;
    const TagState &theirs = other != nullptr ? *other : empty;
    // Only when neither array names a small tag does each tag have one possible place, which
    // allows comparing store by store.
    if (IsCanonical() && theirs.IsCanonical()) {
        return m_Bitmap.SameMembers(theirs.m_Bitmap) && m_Array.SameTags(theirs.m_Array);
    }
    // A set holds no tag twice, so with equal counts inclusion is equality.
    uint32_t count = 0;
    uint32_t theirCount = 0;
    // If either count overflows, the answer is not equal.
    return QV_SUCCESS(GetTagCount(&count)) && QV_SUCCESS(theirs.GetTagCount(&theirCount)) &&
           count == theirCount && IsSubsetOf(&theirs);
}

bool TagState::FirstNotBelow(TagValue key, TagValue *member) const
{
    bool found = false;
    if (NamesSmallTag(key) && m_Bitmap.HasBuffer()) {
        uint32_t bit = m_Bitmap.NextSetBit(uint32_t(TagKey(key)));
        if (bit != BITMAP_NOT_FOUND) {
            *member = bit;
            found = true;
        }
    }
    uint32_t position = 0;
    // When the key is absent, position is where it would be inserted, which is the first element
    // not below it.
    m_Array.Search(key, &position);
    // The lower of the two candidates wins: for key 5, with bit 9 set and the array holding a
    // large form of 7, the result is that large tag.
    if (position < m_Array.Count() && (!found || CompareTags(m_Array[position], *member) < 0)) {
        *member = m_Array[position];
        found = true;
    }
    return found;
}

STATUS TagState::NextTag(TagEnumerationContext *context, TagValue *tag) const
{
    // NextPosition is a tag number while small tags are read and an array index afterwards, hence
    // the reset to 0 between the two. It records a place, not a tag, so the state should not
    // change during an enumeration.
    if (!context->SmallTagsDone) {
        uint32_t bit = m_Bitmap.HasBuffer() ? m_Bitmap.NextSetBit(context->NextPosition) : BITMAP_NOT_FOUND;
        if (bit != BITMAP_NOT_FOUND) {
            *tag = bit;
            context->NextPosition = bit + 1;
            return STATUS_SUCCESS;
        }
        context->SmallTagsDone = 1;
        context->NextPosition = 0;
    }
    if (!context->LargeTagsDone && context->NextPosition < m_Array.Count()) {
        *tag = m_Array[context->NextPosition++];
        return STATUS_SUCCESS;
    }
    // Once set, the enumeration stays at its end, even if large tags are added later.
    context->LargeTagsDone = 1;
    return STATUS_NO_MORE_ENTRIES;
}

STATUS TagState::AddTagToBitmap(TagValue tag)
{
    // The tag is already a member in its large form; setting the bit too would count it twice.
    if (HoldsAsLargeTag(uint32_t(tag))) {
        return STATUS_SUCCESS;
    }
    if (!m_Bitmap.HasBuffer()) {
        // Rounds down to a multiple of 512, so small tag 300 gives the range from 0 to 512.
        const uint32_t start = uint32_t(tag) & ~(SMALL_TAG_COUNT - 1);
        STATUS status = m_Bitmap.Initialize(start, start + SMALL_TAG_COUNT);
        if (QV_FAILED(status)) {
            return status;
        }
    }
    m_Bitmap.Set(uint32_t(tag));
    return STATUS_SUCCESS;
}

STATUS TagState::AddTagToArray(TagValue tag)
{
    // The reverse of the check in AddTagToBitmap: a set bit already makes this tag a member.
    if (NamesSmallTag(tag) && BitmapHolds(uint32_t(TagKey(tag)))) {
        return STATUS_SUCCESS;
    }
    if (!m_Array.HasBuffer()) {
        STATUS status = m_Array.Initialize(ArrayCapacity, ArrayGrowth);
        if (QV_FAILED(status)) {
            return status;
        }
    }
    return m_Array.AddTag(tag);
}

STATUS TagState::AddTag(TagValue tag)
{
    return IsSmallTag(tag) ? AddTagToBitmap(tag) : AddTagToArray(tag);
}

STATUS TagState::AddTags(const TagValue *const *tags, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        STATUS status = AddTag(*tags[i]);
        if (QV_FAILED(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

STATUS TagState::AddTags(const TagState &other)
{
    if (other.m_Bitmap.HasBuffer() && other.m_Bitmap.AnySet()) {
        if (!m_Bitmap.HasBuffer()) {
            STATUS status = m_Bitmap.Initialize(0, SMALL_TAG_COUNT);
            if (QV_FAILED(status)) {
                return status;
            }
        }
        // Small tags held here as large ones stay large.
        uint32_t incoming[SMALL_TAG_COUNT / 32];
        // Works on a copy, since the other state must keep its bits. A large tag here naming 70
        // clears bit 6 of word 2 in the copy.
        std::memcpy(incoming, other.m_Bitmap.Words(), sizeof(incoming));
        for (uint32_t i = 0; i < m_Array.Count() && NamesSmallTag(m_Array[i]); ++i) {
            const uint32_t bit = uint32_t(TagKey(m_Array[i]));
            incoming[bit / 32] &= ~(uint32_t(1) << bit % 32);
        }
        m_Bitmap.Or(incoming);
    }
    // AddTagToArray skips those whose small form is in the bitmap by now, including bits merged
    // just above.
    for (uint32_t i = 0; i < other.m_Array.Count(); ++i) {
        STATUS status = AddTagToArray(other.m_Array[i]);
        if (QV_FAILED(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

STATUS TagState::AddTags(const ConfigValueList *values)
{
    for (uint16_t i = 0; i < values->Count; ++i) {
        const ConfigValueEntry &entry = values->Entries[i];
        if (entry.Type != TagFilterTagType || entry.Length != sizeof(TagValue)) {
            QV_TRACE(TRACE_ERROR, FAC_TAGS, "Invalid tag value: type %u, length %u", entry.Type,
                     entry.Length);
            return STATUS_QV_INVALID_CONTENT;
        }
        TagValue tag;
        // Copying the bytes makes no demand on the alignment of the entry's value.
        std::memcpy(&tag, entry.Value, sizeof(tag));
        STATUS status = AddTag(tag);
        if (QV_FAILED(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

void TagState::RemoveTag(TagValue tag)
{
    // Both stores are cleared of the tag, whichever form the caller passes.
    if (NamesSmallTag(tag) && m_Bitmap.HasBuffer()) {
        m_Bitmap.Clear(uint32_t(TagKey(tag)));
    }
    uint32_t position = 0;
    if (m_Array.Count() != 0 && m_Array.Search(tag, &position)) {
        m_Array.Remove(position);
    }
}

void TagState::RemoveTags(const TagState &other)
{
    // Removing from the array while walking it as the other one would skip elements, as each
    // removal moves the next into the current place.
    if (&other == this) {
        Clear();
        return;
    }
    if (other.m_Bitmap.HasBuffer()) {
        if (m_Bitmap.HasBuffer() && m_Bitmap.AnySet()) {
            m_Bitmap.AndNot(other.m_Bitmap);
        }
        // Large tags here that are small tags of the other.
        for (uint32_t i = 0; i < m_Array.Count() && NamesSmallTag(m_Array[i]);) {
            // After a removal the next element stands at i, so i advances only when nothing was
            // removed.
            if (other.m_Bitmap.Test(uint32_t(TagKey(m_Array[i])))) {
                m_Array.Remove(i);
            } else {
                ++i;
            }
        }
    }
    for (uint32_t i = 0; i < other.m_Array.Count(); ++i) {
        RemoveTag(other.m_Array[i]);
    }
}

void TagState::RemoveByLimits(TagValue low, TagValue high)
{
    if (IsSmallTag(low)) {
        return;
    }
    uint32_t first = 0;
    m_Array.Search(low, &first);
    // The range is first up to, not including, end. With elements a, b, c, d and limits from just
    // above a up to c, first is 1 and end is 3, so b and c go. If high is below low, nothing goes.
    uint32_t end = first;
    while (end < m_Array.Count() && CompareTags(m_Array[end], high) <= 0) {
        ++end;
    }
    if (end != first) {
        m_Array.RemoveRange(first, end - first);
    }
}

// Both buffers are kept, so later additions can use them without allocating.
void TagState::Clear()
{
    if (m_Bitmap.HasBuffer()) {
        m_Bitmap.ClearAll();
    }
    m_Array.Clear();
}

// The reference counts stay where they are, so the holders of each state see the other's tags from
// now on.
void TagState::SwapContents(TagState &other)
{
    m_Bitmap.Swap(other.m_Bitmap);
    m_Array.Swap(other.m_Array);
}
