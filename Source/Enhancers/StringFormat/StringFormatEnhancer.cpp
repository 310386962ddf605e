/*
 * Builds one output text from several fields of an event and writes it back to the event. Format
 * collects the inputs, has the size calculated and then the text built, either in a stack buffer
 * of ProcessEvent or in a pool block. ProcessEvent owns both buffers and frees the pool block only
 * after the field is written. PrepareSetConfiguration has to have accepted a block before events
 * arrive, since m_Config is used without a null test.
 */
#include "StringFormatEnhancer.h"

#include <cstring>

#include "EventManifest.h"
#include "IEvent.h"
#include "Pool.h"
#include "Trace.h"

namespace {
// Allocation in Format and release in ProcessEvent have to name the same tag.
constexpr uint32_t POOL_TAG_FORMAT_OUTPUT = PoolTag("SfOs");
// Texts up to this many characters are built on the stack.
constexpr size_t LOCAL_CHARACTERS = 256;
} // namespace

STATUS StringFormatEnhancer::QueryInterface(uint32_t interfaceId, void **object)
{
    return FindInterface(interfaceId, object, STATUS_NOT_SUPPORTED);
}

STATUS StringFormatEnhancer::PrepareSetConfiguration(const void *config, size_t size, ComponentContext *,
                                                     IEventBus *bus)
{
    BlockCheckEnvironment environment;
    STATUS status = BlockCheckEnvironment::OfBus(bus, &environment);
    if (QV_SUCCESS(status)) {
        status = CheckStringFormatBlock(config, size, environment);
    }
    // A refused block leaves m_Config as it was.
    if (QV_SUCCESS(status)) {
        m_Config = static_cast<const StringFormatConfig *>(config);
    }
    return status;
}

STATUS StringFormatEnhancer::SetConfiguration(const void *, size_t, ComponentContext *)
{
    return STATUS_SUCCESS;
}

STATUS StringFormatEnhancer::AbortSetConfiguration()
{
    return STATUS_SUCCESS;
}

// The pool block is handed back through allocated even when the build fails after the allocation,
// so the caller has to free it whatever the result.
bool StringFormatEnhancer::Format(IEvent *event, UNICODE_STRING *output, WCHAR *local, size_t localBytes,
                                  void **allocated)
{
    StringFormatInputs inputs;
    for (uint32_t i = 0; i < m_Config->ItemCount; i++) {
        const StringFormatItem &item = m_Config->Items.Get()[i];
        // One missing input ends the whole text; no partial text is built from the others.
        inputs.Values[i] = event->GetFieldPointer(item.FieldId);
        if (inputs.Values[i] == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "GetFieldPointer for FieldId %d failed.", int(item.FieldId));
            return false;
        }
        // The size is looked up only for type codes up to 50, and a higher code such as 40966 is
        // given 0.
        inputs.Sizes[i] = uint8_t(item.FieldType <= 50 ? GetBaseFieldTypeSize(item.FieldType) : 0);
    }
    uint32_t bytes = 0;
    STATUS status = CalculateOutputStringSize(m_Config, inputs, &bytes);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "CalculateOutputStringSize failed: %!STATUS!", status);
        return false;
    }
    WCHAR *buffer = local;
    // Room for a terminator is added to the calculated size. With the 512-byte stack buffer, 510
    // bytes or 255 characters still fit, while 256 characters go to the pool.
    if (bytes + sizeof(WCHAR) > localBytes) {
        *allocated = AllocatePool(PagedPool, bytes + sizeof(WCHAR), POOL_TAG_FORMAT_OUTPUT);
        if (*allocated == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Failed to alloc %u bytes.", unsigned(bytes + sizeof(WCHAR)));
            return false;
        }
        buffer = static_cast<WCHAR *>(*allocated);
    }
    *output = UNICODE_STRING{0, USHORT(bytes + sizeof(WCHAR)), buffer};
    status = BuildFormattedString(m_Config, output, inputs);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "BuildFormattedString failed: %!STATUS!", status);
        return false;
    }
    return true;
}

STATUS StringFormatEnhancer::ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG)
{
    IEnhanceEvent *enhance = nullptr;
    STATUS status = QueryInterfaceAs(event, &enhance);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "IEnhanceEvent not implemented by event %x: %!STATUS!",
                 event->GetEventId(), status);
        return STATUS_SUCCESS;
    }
    WCHAR local[LOCAL_CHARACTERS];
    void *allocated = nullptr;
    UNICODE_STRING output;
    // A failure still writes the field, as an empty text. The output is pointed back at the stack
    // buffer, while allocated keeps any pool block for the release below.
    if (!Format(event, &output, local, sizeof(local), &allocated)) {
        output = UNICODE_STRING{0, sizeof(WCHAR), local};
    }
    status = enhance->EnhanceFieldData(dispatch->Bus, m_Config->OutputFieldId, &output);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "EnhanceFieldData failed: %!STATUS!", status);
    }
    enhance->Release();
    // This has to follow EnhanceFieldData, because output may point into the block.
    if (allocated != nullptr) {
        FreePool(allocated, POOL_TAG_FORMAT_OUTPUT);
    }
    return STATUS_SUCCESS;
}
