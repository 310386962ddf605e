/*
 * Holds the helpers that turn configured values into tag collections, decide whether a value may
 * go into a field, and run an attribute query. The two checks compare field types as the bus
 * reports them and log each refusal, so callers can simply skip the copy. The other two create
 * their objects under the given owner and leave the caller a reference to release.
 */
#include <cstring>

#include "EventManifest.h"
#include "FieldValue.h"
#include "HostServices.h"
#include "ITagSet.h"
#include "Rollup.h"
#include "Trace.h"

namespace {
// Up to 16 values are handled on the stack; the 17th makes TranslateToCollection take a pool
// block.
constexpr size_t INLINE_TAGS = 16;
constexpr uint32_t POOL_TAG_TAG_VALUES = PoolTag("SM09");
} // namespace

STATUS TranslateToCollection(ComponentContext *owner, std::span<const SMLiteral> values,
                             ITagCollection **collection)
{
    *collection = nullptr;
    TagValue inlineTags[INLINE_TAGS];
    const TagValue *inlinePointers[INLINE_TAGS];
    TagValue *tags = inlineTags;
    const TagValue **pointers = inlinePointers;
    void *block = nullptr;
    if (values.size() > INLINE_TAGS) {
        // One block holds the tags followed by the pointers to them. With 8-byte pointers, 20
        // values take 320 bytes and the pointers start at byte 160.
        block = AllocatePool(PagedPool, values.size() * (sizeof(TagValue) + sizeof(TagValue *)),
                             POOL_TAG_TAG_VALUES);
        if (block == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "TranslateToCollection failed:%!STATUS!",
                     STATUS_INSUFFICIENT_RESOURCES);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        tags = static_cast<TagValue *>(block);
        pointers = reinterpret_cast<const TagValue **>(tags + values.size());
    }
    STATUS status = STATUS_SUCCESS;
    for (size_t i = 0; i < values.size() && QV_SUCCESS(status); i++) {
        if (values[i].Length > sizeof(TagValue)) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Unexpected tag length :%u",
                     unsigned(values[i].Length));
            status = STATUS_QV_UNSUPPORTED_CONTENT;
            break;
        }
        // Neither array was cleared, so zero is written first; a 2-byte literal then fills only
        // the first two bytes of the tag.
        tags[i] = 0;
        if (values[i].Length != 0) {
            std::memcpy(&tags[i], values[i].Bytes.Get(), values[i].Length);
        }
        pointers[i] = &tags[i];
    }
    ITagSet *set = nullptr;
    if (QV_SUCCESS(status)) {
        status =
            HostServices::CreateInstance(owner, CLSID_TagSet, IID_ITagSet, reinterpret_cast<void **>(&set));
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "TagSet creation failed :%!STATUS!", status);
        }
    }
    // Null here means an earlier step failed, and its status is returned unchanged.
    if (set != nullptr) {
        status = set->PopulateByArray(pointers, uint32_t(values.size()));
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "PopulateByArray failed :%!STATUS!", status);
        } else if (QV_FAILED(status = set->ProduceTagCollection(true, collection))) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "ProduceTagCollection failed :%!STATUS!", status);
        }
        set->Release();
    }
    // Kept until now because PopulateByArray reads the tags through the pointers; block is null if
    // the stack arrays were enough.
    FreePool(block, POOL_TAG_TAG_VALUES);
    return status;
}

bool CellFitsField(IEventBus *bus, uint16_t fieldId, const ResultSetCell &cell)
{
    uint16_t type = 0;
    // A type that cannot be looked up counts as no tags field, so a plain cell passes and a tags
    // cell is refused.
    const bool tagsField =
        QV_SUCCESS(bus->GetFieldTypeByFieldId(fieldId, &type)) && type == FIELD_TYPE_TAG_COLLECTION;
    const bool tagsCell = cell.AttributeId == TAGS_ATTRIBUTE_ID;
    // A tags cell holds a pointer, so mixing the kinds would store an address as plain data or
    // treat plain data as a collection.
    if (tagsField != tagsCell) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Attribute %!GUID! cannot be copied into field %u",
                 &cell.AttributeId, unsigned(fieldId));
        return false;
    }
    return true;
}

bool FieldCopyFits(IEventBus *bus, uint16_t sourceId, uint16_t targetId)
{
    uint16_t source = 0;
    uint16_t target = 0;
    bool fits = QV_SUCCESS(bus->GetFieldTypeByFieldId(sourceId, &source)) &&
                QV_SUCCESS(bus->GetFieldTypeByFieldId(targetId, &target)) &&
                KindOfFieldType(source) == KindOfFieldType(target);
    if (fits && KindOfFieldType(source) == FieldKind::Scalar) {
        // An 8-byte source may feed a 4-byte target, but not the reverse, which would read past
        // the end of the source.
        fits = bus->GetBaseFieldTypeSize(source) >= bus->GetBaseFieldTypeSize(target);
    } else if (fits && KindOfFieldType(source) == FieldKind::Collection) {
        // Collections must match in exact type; kinds other than scalar and collection pass on
        // equal kind alone.
        fits = source == target;
    }
    if (!fits) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Field %u cannot be copied into field %u",
                 unsigned(sourceId), unsigned(targetId));
    }
    return fits;
}

STATUS RunAttributeQuery(const RollupContext &context, const SMAttributeSpecification &specification,
                         IResultSet **result)
{
    *result = nullptr;
    STATUS status = HostServices::CreateInstance(context.Owner, CLSID_ResultSet, IID_IResultSet,
                                                 reinterpret_cast<void **>(result));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Result set creation failed:%!STATUS!", status);
        return status;
    }
    const RollupQueryInput input{context.Event, context.Bus, SpecificationChain(specification),
                                 SpecificationColumns(specification)};
    // On failure the result set is left in *result, so the caller has to release it even then.
    status = context.Model != nullptr ? context.Model->RollupQuery(input, *result) : STATUS_UNSUCCESSFUL;
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "RollupQuery failed:%!STATUS!", status);
    }
    return status;
}
