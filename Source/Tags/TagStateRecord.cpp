// A tag state in a situational-model record: two attributes named by GUID in the record
// definition, the 64-byte small-tag bitmap and the large tags as ascending 8-byte values. An
// attribute that is absent or empty holds no tags of its kind.
#include <cstring>

#include "TagState.h"
#include "Trace.h"

namespace {

// Leaves the index for the caller to use only on success; an attribute missing from the definition
// gives STATUS_NOT_FOUND.
STATUS GetAttribIndexById(const RecordDefinition *definition, const GUID &id, uint32_t *index)
{
    if (FindAttributeIndex(*definition, id, index)) {
        return STATUS_SUCCESS;
    }
    QV_TRACE(TRACE_ERROR, FAC_TAGS, "Failed to locate attribute ID %!GUID! in record definition", &id);
    return STATUS_NOT_FOUND;
}

STATUS RetrieveTagIndexes(const RecordDefinition *definition, uint32_t *bitmapIndex, uint32_t *arrayIndex)
{
    // The situational model puts the two last: looked at first.
    const uint32_t count = definition->AttributeCount;
    // The count test comes first because count - 2 would wrap around for 0 or 1. With 7
    // attributes, 5 is tried for the bitmap and 6 for the array; any other layout goes to the
    // search by id.
    if (count >= 2 && definition->Attributes[count - 2].Guid != nullptr &&
        *definition->Attributes[count - 2].Guid == TAG_BITMAP_ATTRIBUTE_ID &&
        definition->Attributes[count - 1].Guid != nullptr &&
        *definition->Attributes[count - 1].Guid == TAG_ARRAY_ATTRIBUTE_ID) {
        *bitmapIndex = count - 2;
        *arrayIndex = count - 1;
        return STATUS_SUCCESS;
    }
    STATUS status = GetAttribIndexById(definition, TAG_BITMAP_ATTRIBUTE_ID, bitmapIndex);
    return QV_SUCCESS(status) ? GetAttribIndexById(definition, TAG_ARRAY_ATTRIBUTE_ID, arrayIndex) : status;
}

// A value was read into the entry.
bool HoldsValue(const RecordDescriptorEntry &entry)
{
    // An entry failing any of these tests is read as holding no tags, not as an error.
    return entry.Buffer != nullptr && QV_SUCCESS(entry.Status) && entry.ValueLength != 0;
}

void EmptyAttribute(RecordDescriptorEntry &entry)
{
    // The buffer is freed only if the entry carries a failed status; otherwise it stays with the
    // entry. With Length 0 it counts as too small for the next PrepareAttribute, which replaces
    // it.
    if (QV_FAILED(entry.Status)) {
        FreePool(entry.Buffer, TAG_ATTRIBUTE_POOL_TAG);
        entry.Buffer = nullptr;
    }
    entry.Length = 0;
    entry.ValueLength = 0;
    entry.Status = STATUS_SUCCESS;
}

// Sizes the entry's buffer for a value of the length (a buffer that is too small is replaced) and
// sets the entry as written.
STATUS PrepareAttribute(RecordDescriptorEntry &entry, uint32_t length, const char *failure)
{
    // Length is taken as the usable size. A buffer already in the entry must come from the pool
    // under the same allocation tag, since it is freed under that tag here.
    if (entry.Buffer == nullptr || entry.Length < length) {
        FreePool(entry.Buffer, TAG_ATTRIBUTE_POOL_TAG);
        entry.Buffer = AllocatePool(PagedPool, length, TAG_ATTRIBUTE_POOL_TAG);
        if (entry.Buffer == nullptr) {
            // The old buffer is gone by now, so the entry must not go on stating its size.
            entry.Length = 0;
            QV_TRACE(TRACE_ERROR, FAC_TAGS, failure, STATUS_INSUFFICIENT_RESOURCES);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    entry.Length = length;
    entry.ValueLength = 0;
    entry.Status = STATUS_SUCCESS;
    return STATUS_SUCCESS;
}
} // namespace

void TagState::DropLargeFormsOfSmallTags()
{
    // Stops at the first element that names no small tag, as the rest cannot either. The index
    // stays put after a removal because the next element moves into its place.
    for (uint32_t i = 0; i < m_Array.Count() && NamesSmallTag(m_Array[i]);) {
        if (BitmapHolds(uint32_t(TagKey(m_Array[i])))) {
            m_Array.Remove(i);
        } else {
            ++i;
        }
    }
}

// Builds the union in a temporary state and swaps it in only when each step has succeeded, so a
// corrupt record or a failed allocation leaves this state as it was.
STATUS TagState::AddTags(const RecordDefinition *definition, const RecordDescriptor *record)
{
    uint32_t bitmapIndex = 0;
    uint32_t arrayIndex = 0;
    STATUS status = RetrieveTagIndexes(definition, &bitmapIndex, &arrayIndex);
    if (QV_FAILED(status)) {
        return status;
    }
    TagState *read = Create();
    if (read == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_TAGS, "TagState allocation failed:%!STATUS!",
                 STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const RecordDescriptorEntry &bitmap = record->Entries[bitmapIndex];
    const RecordDescriptorEntry &array = record->Entries[arrayIndex];
    if (HoldsValue(bitmap)) {
        // The bitmap has one valid size, and the value must also fit in the buffer length the
        // entry states.
        if (bitmap.ValueLength != TAG_BITMAP_BYTES || bitmap.ValueLength > bitmap.Length) {
            status = STATUS_QV_STORAGE_CHECK_FAILED;
            QV_TRACE(TRACE_ERROR, FAC_TAGS, "Corrupted bitmap attribute:%!STATUS!", status);
        } else {
            status = read->m_Bitmap.InitializeByBuffer(bitmap.Buffer, 0, SMALL_TAG_COUNT);
        }
    }
    if (QV_SUCCESS(status) && HoldsValue(array)) {
        // The value must be whole 8-byte elements: 24 bytes make 3 tags, while 20 are refused.
        // Their ascending order is checked by InitializeByBuffer.
        if (array.ValueLength % sizeof(TagValue) != 0 || array.ValueLength > array.Length) {
            status = STATUS_QV_STORAGE_CHECK_FAILED;
            QV_TRACE(TRACE_ERROR, FAC_TAGS, "Corrupted array attribute:%!STATUS!", status);
        } else {
            status =
                read->m_Array.InitializeByBuffer(static_cast<const TagValue *>(array.Buffer),
                                                 array.ValueLength / uint32_t(sizeof(TagValue)), ArrayGrowth);
        }
    }
    if (QV_SUCCESS(status)) {
        // A record holding a small tag in both forms holds it once.
        read->DropLargeFormsOfSmallTags();
        // This state's tags are added to the record's, not the other way round, so where both hold
        // a small tag in different forms, the record's form stays.
        status = read->AddTags(*this);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_TAGS, "Attempt to copy state via Initialize failed:%!STATUS!", status);
        }
    }
    if (QV_SUCCESS(status)) {
        // The swap changes this state in place, so its other holders see the result too. The
        // temporary state now has the old contents.
        SwapContents(*read);
    }
    // Drops the only reference to the temporary state, which frees the old contents after a swap
    // or the partly read ones after a failure.
    read->Dereference();
    return status;
}

// Both attributes are located before either is changed. The bitmap is written first, so a failure
// at the array leaves the bitmap attribute already updated.
STATUS TagState::WriteTags(const RecordDefinition *definition, RecordDescriptor *record) const
{
    uint32_t bitmapIndex = 0;
    uint32_t arrayIndex = 0;
    STATUS status = RetrieveTagIndexes(definition, &bitmapIndex, &arrayIndex);
    if (QV_FAILED(status)) {
        return status;
    }
    RecordDescriptorEntry &bitmap = record->Entries[bitmapIndex];
    // A buffer without set bits is written as an empty attribute, the same as no buffer.
    if (m_Bitmap.HasBuffer() && m_Bitmap.AnySet()) {
        status = PrepareAttribute(bitmap, TAG_BITMAP_BYTES, "Bitmap attribute  allocation failed:%!STATUS!");
        if (QV_FAILED(status)) {
            return status;
        }
        std::memcpy(bitmap.Buffer, m_Bitmap.Words(), TAG_BITMAP_BYTES);
    } else {
        EmptyAttribute(bitmap);
    }
    RecordDescriptorEntry &array = record->Entries[arrayIndex];
    if (m_Array.Count() != 0) {
        // Three tags take 24 bytes. They are copied in array order, the strictly ascending order
        // that InitializeByBuffer demands when they are read again.
        const uint32_t length = m_Array.Count() * uint32_t(sizeof(TagValue));
        status = PrepareAttribute(array, length, "Bitmapp attribute  allocation failed:%!STATUS!");
        if (QV_FAILED(status)) {
            return status;
        }
        std::memcpy(array.Buffer, m_Array.Elements(), length);
    } else {
        // Without this, large tags from an earlier write would stay in the record.
        EmptyAttribute(array);
    }
    return STATUS_SUCCESS;
}
