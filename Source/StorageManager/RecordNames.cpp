/*
 * Turns index values and attribute GUIDs into counted strings held by the object that built them.
 * Build runs once per object and before Get, whose pointer is good only while that object lives.
 * Pool memory taken on the way, even by a Build that then fails, is left to the destructor.
 */
#include "RecordNames.h"

#include "Rtl.h"
#include "TextFormat.h"
#include "Trace.h"

namespace {

constexpr uint32_t RECORD_NAME_TAG = PoolTag("StNm");
constexpr uint32_t MAXIMUM_NAME_BYTES = 0xFFFF;
// The GUID text and its terminator.
constexpr uint32_t GUID_NAME_UNITS = GUID_TEXT_BYTES / sizeof(WCHAR) + 1;

} // namespace

RecordName::~RecordName()
{
    FreePool(m_Allocated, RECORD_NAME_TAG);
}

STATUS RecordName::Build(const RecordDescriptorEntry *index, Use use)
{
    const uint32_t bytes = GetStringLengthForBufferWithNull(index->Length);
    // The string's length fields are 16 bits wide, so this limit is what lets the USHORT cast
    // below keep the full count.
    if (bytes > MAXIMUM_NAME_BYTES) {
        if (use == Use::Write) {
            QV_TRACE(TRACE_ERROR, FAC_STORAGE, "GetStringLengthForBufferWithNull failed:%!STATUS!",
                     STATUS_INTEGER_OVERFLOW);
        } else {
            QV_TRACE(TRACE_ERROR, FAC_STORAGE, "GetStringLengthForBufferWithNull(length:%u) failed:%!STATUS!",
                     index->Length, STATUS_INTEGER_OVERFLOW);
        }
        return STATUS_INTEGER_OVERFLOW;
    }
    WCHAR *buffer = m_Inline;
    // By the format given in the header, 42 index bytes need 42 * 3 units, or 252 bytes, and stay
    // inline; 43 need 258 and go to the pool.
    if (bytes > INLINE_BYTES) {
        m_Allocated = static_cast<WCHAR *>(AllocatePool(PagedPool, bytes, RECORD_NAME_TAG));
        if (m_Allocated == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_STORAGE,
                     use == Use::Write ? "Allocation for indexNameBuffer failed:%!STATUS!"
                                       : "Allocating string buffer failed:%!STATUS!",
                     STATUS_INSUFFICIENT_RESOURCES);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        buffer = m_Allocated;
    }
    // Length starts at 0 and the capacity, terminator included, goes in MaximumLength for the
    // translation to work within.
    m_Name = {0, USHORT(bytes), buffer};
    STATUS status =
        TranslateBufferToUnicodeString(static_cast<const uint8_t *>(index->Buffer), index->Length, &m_Name);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "TranslateBufferToUnicodeString failed:%!STATUS!", status);
    }
    return status;
}

AttributeNames::~AttributeNames()
{
    FreePool(m_Names, RECORD_NAME_TAG);
}

STATUS AttributeNames::Build(const RecordDefinition *definition)
{
    const uint32_t count = definition->AttributeCount;
    // One block holds both the string headers and their texts, so a single free releases them.
    const size_t size = size_t(count) * (sizeof(UNICODE_STRING) + GUID_NAME_UNITS * sizeof(WCHAR));
    m_Names = static_cast<UNICODE_STRING *>(AllocatePool(PagedPool, size, RECORD_NAME_TAG));
    if (m_Names == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The texts start right after the last header; attribute i's text begins i * GUID_NAME_UNITS
    // units further on.
    auto *texts = reinterpret_cast<WCHAR *>(m_Names + count);
    for (uint32_t i = 0; i < count; i++) {
        m_Names[i] = {0, USHORT(GUID_NAME_UNITS * sizeof(WCHAR)), texts + size_t(i) * GUID_NAME_UNITS};
        const GUID *guid = definition->Attributes[i].Guid;
        // A missing GUID takes the same path as a failed translation, so the message below appears
        // for both.
        STATUS status =
            guid != nullptr ? TranslateGuidToUnicodeString(guid, &m_Names[i]) : STATUS_INVALID_PARAMETER;
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_STORAGE, "TranslateGuidToUnicodeString failed:%!STATUS!", status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

PCUNICODE_STRING FixedIndexAttributeName()
{
    // Static, so the returned pointer stays good after the call.
    static const UNICODE_STRING kName = RtlConstantString(u"{ed43bb50-a123-48a7-b69e-c7757cc594b6}");
    return &kName;
}
