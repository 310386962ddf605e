/*
 * Builds a configuration state in dependent steps: the block is validated, translated into storage
 * definitions, given a storage and a handle table, and finally indexed for event handling. Later
 * steps use what earlier ones left in the state's members, so their order is fixed. When a step
 * fails, the half-built state is deleted and its destructor releases what was already made. The
 * configuration block itself is only pointed to, so it must outlive the state.
 */
#include "SMState.h"

#include "ISituationalModelQuery.h"
#include "ITagSet.h"
#include "SMMirror.h"
#include "SMRecordKeys.h"
#include "SMStorageCreate.h"
#include "Trace.h"

SMState::~SMState()
{
    Handles.Release();
    if (Storage != nullptr) {
        Storage->Release();
    }
    FreeSMTranslation(Translation);
}

// Each result goes straight into a member, so a failure returns without cleanup here and leaves
// that to the destructor.
STATUS SMState::InitializeRuntimeState(const BaseTypeSize &sizeOf)
{
    STATUS status = TranslateSMConfig(*Config, sizeOf, &Translation);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Failed to translate SM configuration:%!STATUS!",
                 status);
        return status;
    }
    status = CreateModelStorage(&Translation->Definition, &Storage);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Cannot create Storage Manager: %!STATUS!.", status);
        return status;
    }
    status = Handles.Initialize(*Translation, Storage);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Failed to initialize SM handle table:  %!STATUS!",
                 status);
        return status;
    }
    return BuildLayouts();
}

uint32_t AttributePosition(const RecordDefinition *record, const GUID &attribute)
{
    uint32_t index = SM_NO_ATTRIBUTE;
    return record != nullptr && FindAttributeIndex(*record, attribute, &index) ? index : SM_NO_ATTRIBUTE;
}

// Flattens the layouts of all events into one array, with a start offset for each event. Record
// counts 2, 0 and 3 give offsets 0, 2, 2 and five layouts, so Layout(2, 1) reads element 3.
STATUS SMState::BuildLayouts()
{
    std::span<const SMEventDisposition> events = ConfigDispositions(*Config);
    // The extra element keeps the request above zero when there are no events; its value is not
    // set.
    uint32_t *first = Translation->Arena.AllocateArray<uint32_t>(events.size() + 1);
    uint32_t total = 0;
    for (size_t e = 0; first != nullptr && e < events.size(); e++) {
        first[e] = total;
        total += events[e].RecordCount;
    }
    auto *layouts = Translation->Arena.AllocateArray<SMRecordLayout>(total);
    if (first == nullptr || layouts == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Couldn't allocate record layouts");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // This pointer runs through the array in the same event and record order in which the offsets
    // were summed; changing either order alone would mismatch them.
    SMRecordLayout *layout = layouts;
    for (const SMEventDisposition &event : events) {
        for (const SMRecordDisposition &disposition : RecordDispositions(event)) {
            // The last key names the collection whose records the disposition changes.
            std::span<const SMValueReference> keys = RecordKeys(disposition);
            // A refused disposition has no keys, so its record stays null, its positions all
            // become SM_NO_ATTRIBUTE and its layout is marked incomplete instead of failing the
            // configuration.
            const CollectionDefinition *collection =
                keys.empty() ? nullptr : Translation->FindCollection(keys.back().Collection.Get());
            const RecordDefinition *record = collection != nullptr ? collection->Record : nullptr;
            std::span<const SMFieldDisposition> fields = FieldDispositions(disposition);
            bool tags = false;
            for (const SMFieldDisposition &field : fields) {
                tags = tags || field.AttributeId.Is(TAGS_ATTRIBUTE_ID);
            }
            // Three fields of which one names the tag set give five positions: 0 to 2 for the
            // fields, 3 for the bitmap and 4 for the array.
            const uint32_t count = uint32_t(fields.size()) + (tags ? 2 : 0);
            auto *positions = Translation->Arena.AllocateArray<uint32_t>(count);
            if (positions == nullptr) {
                QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Couldn't allocate record layouts");
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            for (size_t f = 0; f < fields.size(); f++) {
                positions[f] = AttributePosition(record, fields[f].AttributeId.Get());
            }
            if (tags) {
                positions[fields.size()] = AttributePosition(record, TAG_BITMAP_ATTRIBUTE_ID);
                positions[fields.size() + 1] = AttributePosition(record, TAG_ARRAY_ATTRIBUTE_ID);
            }
            bool complete = record != nullptr;
            for (uint32_t i = 0; i < count; i++) {
                complete = complete && positions[i] != SM_NO_ATTRIBUTE;
            }
            *layout++ = SMRecordLayout{record, positions, count, tags, complete};
        }
    }
    // The members are set only once both arrays are filled.
    m_FirstLayout = first;
    m_Layouts = layouts;
    return STATUS_SUCCESS;
}

STATUS SMState::Prepare(const SMConfig *config, uint32_t size, const BlobRange &blob,
                        const BaseTypeSize &sizeOf, SMCache &cache, SMState **state)
{
    *state = nullptr;
    STATUS status = ValidateSMConfig(config, size, blob);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Failed to verify configuration:  %x", unsigned(status));
        return status;
    }
    // A null result is handled below, where deleting null does nothing.
    auto *made = new SMState();
    if (made == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        made->Config = config;
        made->Size = size;
        status = made->InitializeRuntimeState(sizeOf);
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Failed to initialize SM state:  %!STATUS!", status);
        delete made;
        return status;
    }
    // Mirroring needs the open handles, so it comes last, and its status is kept apart from the
    // one returned.
    STATUS mirrored = MirrorTables(*made->Translation, made->Handles, cache);
    if (QV_FAILED(mirrored)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Failed to mirror persistent SM state:%!STATUS!",
                 mirrored);
    }
    *state = made;
    return STATUS_SUCCESS;
}
