/*
 * Reads one attribute of a part straight from the model's storage, going from the top-level
 * collection through the thing's record to its sub-collection, and gives an empty vector when a
 * step finds nothing.
 */
#include "PartRecords.h"

#include "ModelBus.h"
#include "SMRecordLookup.h"

std::vector<uint8_t> StoredPartValue(SituationalModel *model, const char *things, uint64_t index,
                                     const char *parts, uint64_t partIndex, const char *attribute)
{
    ICollection *top = model->GetCollection(model->GetCollectionHandle(ModelSample::Guid(things)));
    if (top == nullptr) {
        return {};
    }
    IRecord *thing = nullptr;
    ICollection *sub = nullptr;
    const GUID partsGuid = ModelSample::Guid(parts);
    if (QV_SUCCESS(FindRecordByKey(top, &index, sizeof(index), &thing))) {
        thing->OpenCollection(&partsGuid, &sub);
        thing->Release();
    }
    top->Release();
    // Still null when no thing has this index, since OpenCollection is then never called.
    if (sub == nullptr) {
        return {};
    }
    std::vector<uint8_t> value = StoredValueIn(sub, partIndex, attribute);
    sub->Release();
    return value;
}
