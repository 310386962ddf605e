/*
 * Writes one configured text into one field of each event it is handed. PrepareSetConfiguration
 * gets the bus's check environment, has the block checked and takes the field id and text at once,
 * so SetConfiguration has nothing left to do. ProcessEvent then passes the prepared string through
 * EnhanceOneField and reports success whatever happens there.
 */
#include "EnhanceOneField.h"
#include "EventManifestTypes.h"
#include "SimpleEnhancers.h"

STATUS CheckConstantEnhancerBlock(const void *config, size_t size, const BlockCheckEnvironment &environment)
{
    const auto *block = static_cast<const ConstantEnhancerConfig *>(config);
    if (config == nullptr || size < sizeof(ConstantEnhancerConfig)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "ConstantEnhancer config size too small");
        return STATUS_QV_INVALID_CONTENT;
    }
    if (block->Version != 1) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "ConstantEnhancer config version unexpected: %d != %d",
                 int(block->Version), 1);
        return STATUS_QV_INVALID_CONTENT;
    }
    // The bus must describe the field, since its type decides whether a UTF-16 text may be written
    // to it.
    const FIELD_DATA *field = environment.FieldData(block->FieldId);
    if (field == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "GetFieldData(%04x) failed", unsigned(block->FieldId));
        return STATUS_QV_INVALID_CONTENT;
    }
    if (field->FieldType != CONSTANT_ENHANCER_FIELD_TYPE) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Current version doesn't support non-unicode fields.");
        return STATUS_QV_INVALID_CONTENT;
    }
    // Checks the whole range of TextLength bytes, not just its start, because ProcessEvent later
    // reads the text in place.
    if (!environment.Blob.Holds(block->Text.Get(), block->TextLength)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "ConstantEnhancer text of %u bytes lies outside its configuration",
                 unsigned(block->TextLength));
        return STATUS_QV_INVALID_CONTENT;
    }
    return STATUS_SUCCESS;
}

STATUS ConstantEnhancer::QueryInterface(uint32_t interfaceId, void **object)
{
    return FindInterface(interfaceId, object, STATUS_NOT_SUPPORTED);
}

STATUS ConstantEnhancer::PrepareSetConfiguration(const void *config, size_t size, ComponentContext *,
                                                 IEventBus *bus)
{
    BlockCheckEnvironment environment;
    STATUS status = BlockCheckEnvironment::OfBus(bus, &environment);
    if (QV_SUCCESS(status)) {
        status = CheckConstantEnhancerBlock(config, size, environment);
    }
    if (QV_FAILED(status)) {
        return status;
    }
    // Only the string header is copied; its buffer points into the block, so the configuration
    // must outlive this object or be dropped through AbortSetConfiguration. Both lengths are in
    // bytes.
    const auto *block = static_cast<const ConstantEnhancerConfig *>(config);
    m_FieldId = block->FieldId;
    m_Text = {block->TextLength, block->TextLength, const_cast<WCHAR *>(block->Text.Get())};
    m_Value = &m_Text;
    return STATUS_SUCCESS;
}

STATUS ConstantEnhancer::SetConfiguration(const void *, size_t, ComponentContext *)
{
    return STATUS_SUCCESS;
}

STATUS ConstantEnhancer::AbortSetConfiguration()
{
    m_FieldId = 0;
    m_Text = {};
    // With no value set, ProcessEvent hands a null value to the event, and the field stays absent.
    m_Value = nullptr;
    return STATUS_SUCCESS;
}

STATUS ConstantEnhancer::ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG)
{
    EnhanceOneField(dispatch, event, m_FieldId, [this](const void **value) {
        *value = m_Value;
        return STATUS_SUCCESS;
    });
    return STATUS_SUCCESS;
}
