/*
 * Checks a string DFA configuration block against the field descriptions of its bus, then matches
 * the input fields of an event and writes the outcome into other fields. PrepareSetConfiguration
 * runs CheckStringDfaBlock and, on success, keeps a pointer to the block and notes which capture
 * fields take long strings. ProcessEvent relies on those checks: it gathers the inputs, runs the
 * DFA over them, writes the match value, and then hands each capture to WriteCapture. Failures
 * while handling an event are not returned to the dispatcher, since ProcessEvent returns success
 * on every path.
 */
#include "StringDfaEnhancer.h"

#include "EventManifestTypes.h"
#include "IEvent.h"
#include "StringDfaUtils.h"
#include "Trace.h"

namespace {
constexpr uint32_t STRING_DFA_VERSION = 4;
constexpr uint32_t MINIMUM_DFA_SIZE = 28;
// A counted string field holds at most this many bytes of a capture: the record keeps its texts
// terminated, so a longer one would be refused and the capture fields after it left unwritten.
constexpr uint32_t LONGEST_COUNTED_CAPTURE = 0xFFFC;
// Gives an empty capture a real pointer to go with its zero length.
const WCHAR EMPTY_TEXT[1] = {0};

// The fields the block names lie inside the configuration and are of the types the enhancer reads
// and writes.
STATUS CheckStringDfaFields(const StringDfaConfig *block, const BlockCheckEnvironment &environment)
{
    // CheckStringDfaBlock has already limited the counts to 1..8 inputs and 1..6 outputs, so
    // output element 0 exists and the byte sizes below stay small.
    const uint32_t inputs = block->InputFieldCount;
    const uint32_t outputs = block->OutputFieldCount;
    // Both id arrays must be known to lie inside the configuration before the loops below read an
    // id through their pointers.
    if (!environment.Blob.Holds(block->InputFieldIds.Get(), inputs * sizeof(Le16)) ||
        !environment.Blob.Holds(block->OutputFieldIds.Get(), outputs * sizeof(Le16))) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "String DFA field ids lie outside the configuration.");
        return STATUS_QV_INVALID_CONTENT;
    }
    STATUS status = STATUS_SUCCESS;
    for (uint32_t i = 0; i < inputs; i++) {
        const uint16_t fieldId = block->InputFieldIds.Get()[i];
        // A null result comes with its reason in status, which is passed on unchanged.
        const FIELD_DATA *data = DfaConfigField(environment, fieldId, i, &status);
        if (data == nullptr) {
            return status;
        }
        // Type 8 is the 32-bit integer, which is matched as decimal text. Other types that are not
        // texts are refused: a field of type 3, for example, ends here.
        if (data->FieldType != 8 && !IsDfaTextFieldType(data->FieldType)) {
            return DfaInvalidFieldType(data->FieldType, fieldId);
        }
    }
    // Starts at 1 because element 0 is the value field, which has its own rule further down.
    for (uint32_t i = 1; i < outputs; i++) {
        // A capture is written as a text: into any other type it would be read as the wrong record.
        bool isLong = false;
        status = DfaConfigTextField(environment, block->OutputFieldIds.Get()[i], i, &isLong);
        if (QV_FAILED(status)) {
            return status;
        }
    }
    const uint16_t valueField = block->OutputFieldIds.Get()[0];
    // With one output there are no captures, so a value field of 0 would leave the enhancer
    // nothing to write. With captures, 0 is accepted and only means that the value is not stored.
    if (outputs == 1 && valueField == 0) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "PatternId field must be provided in non-capturing configs.");
        return STATUS_QV_INVALID_CONTENT;
    }
    // The value is handed over as a 64-bit number: the field must take a number of at most 8 bytes.
    return valueField != 0 ? DfaConfigNumberField(environment, valueField, 0, sizeof(uint64_t))
                           : STATUS_SUCCESS;
}

} // namespace

// The order matters, because each step makes the next one's reads possible: the size before the
// members, the counts before the id arrays, and the DFA's range before its contents.
STATUS CheckStringDfaBlock(const void *config, size_t size, const BlockCheckEnvironment &environment)
{
    if (config == nullptr || size < sizeof(StringDfaConfig)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "String DFA ConfigSize too small: %Iu < %u", size,
                 unsigned(sizeof(StringDfaConfig)));
        return STATUS_QV_INVALID_CONTENT;
    }
    const auto *block = static_cast<const StringDfaConfig *>(config);
    if (block->Version != STRING_DFA_VERSION) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "String DFA enhancer config version mismatch: %u != %u",
                 unsigned(block->Version), STRING_DFA_VERSION);
        return STATUS_QV_INVALID_CONTENT;
    }
    if (block->DfaSize < MINIMUM_DFA_SIZE) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Bad blob size: %u < %u", unsigned(block->DfaSize),
                 MINIMUM_DFA_SIZE);
        return STATUS_QV_INVALID_CONTENT;
    }
    // The upper limits are the capacities of the fixed arrays in ProcessEvent and of m_LongOutput.
    // The lower limit on outputs keeps OutputFieldCount - 1u from wrapping around.
    if (block->InputFieldCount == 0 || block->InputFieldCount > STRING_DFA_MAX_INPUTS ||
        block->OutputFieldCount == 0 || block->OutputFieldCount > STRING_DFA_MAX_OUTPUTS) {
        // Reports the input count if that is the bad one, otherwise the output count: 9 inputs log
        // 9, while 2 inputs with 7 outputs log 7.
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Configuration field count (%u) is invalid.",
                 unsigned(block->InputFieldCount == 0 || block->InputFieldCount > STRING_DFA_MAX_INPUTS
                              ? block->InputFieldCount
                              : block->OutputFieldCount));
        return STATUS_QV_INVALID_CONTENT;
    }
    STATUS status = CheckStringDfaFields(block, environment);
    if (QV_FAILED(status)) {
        return status;
    }
    // DfaValidateConfig reads DfaSize bytes through this pointer, so the whole range has to be
    // inside the configuration first.
    if (!environment.Blob.Holds(block->Dfa.Get(), block->DfaSize)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "String DFA of %u bytes lies outside its configuration",
                 unsigned(block->DfaSize));
        return STATUS_QV_INVALID_CONTENT;
    }
    // Output 0 is the value, so two outputs mean one capture. The number is passed twice to ask
    // for exactly that many: a DFA with two groups is refused when the block names only one
    // capture field.
    const ULONG captures = block->OutputFieldCount - 1u;
    status = DfaValidateConfig(block->Dfa.Get(), block->DfaSize, captures, captures);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "DfaValidateConfig(captures = %u) failed: %!STATUS!",
                 unsigned(captures), status);
    }
    return status;
}

STATUS StringDfaEnhancer::QueryInterface(uint32_t interfaceId, void **object)
{
    return FindInterface(interfaceId, object, STATUS_NOT_SUPPORTED);
}

STATUS StringDfaEnhancer::PrepareSetConfiguration(const void *config, size_t size, ComponentContext *,
                                                  IEventBus *bus)
{
    // Dropped before the checks, so that after a refusal ProcessEvent finds no block and leaves
    // events unchanged.
    m_Config = nullptr;
    BlockCheckEnvironment environment;
    STATUS status = BlockCheckEnvironment::OfBus(bus, &environment);
    if (QV_SUCCESS(status)) {
        status = CheckStringDfaBlock(config, size, environment);
    }
    if (QV_FAILED(status)) {
        return status;
    }
    const auto *block = static_cast<const StringDfaConfig *>(config);
    // The check has found each of these fields described and a text, so the description is used
    // without a null test. The index is that of the output, so element 0 stays unused.
    for (uint32_t i = 1; i < block->OutputFieldCount; i++) {
        m_LongOutput[i] =
            environment.FieldData(block->OutputFieldIds.Get()[i])->FieldType == FIELD_TYPE_LARGE_STRING;
    }
    // The block is kept by pointer, not copied. It is set last, once m_LongOutput agrees with it.
    m_Config = block;
    return STATUS_SUCCESS;
}

// Nothing is left to do here, as PrepareSetConfiguration has already put the block in force.
STATUS StringDfaEnhancer::SetConfiguration(const void *, size_t, ComponentContext *)
{
    return STATUS_SUCCESS;
}

STATUS StringDfaEnhancer::AbortSetConfiguration()
{
    return STATUS_SUCCESS;
}

// Capture k goes to output element k + 1. Without a match the field is still written, with an
// empty text. A false result makes ProcessEvent stop, so the capture fields after this one stay
// unwritten.
bool StringDfaEnhancer::WriteCapture(IEnhanceEvent *enhance, IEventBus *bus, uint32_t k, bool matched,
                                     const DfaCapture &capture, const DfaLargeString *const *inputs)
{
    const uint16_t fieldId = m_Config->OutputFieldIds.Get()[k + 1];
    const WCHAR *text = EMPTY_TEXT;
    uint32_t bytes = 0;
    // A negative Start marks a group that took no part in the match. Without a match the capture's
    // contents are not looked at.
    if (matched && capture.Start >= 0) {
        // A capture is passed on as one pointer and a length, so it cannot cover text from two
        // separate input buffers.
        if (capture.StartString != capture.EndString) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "StringDfa capture spans multiple input strings.");
            return false;
        }
        // An unset or reversed end, or a string the list does not hold, leaves the field empty; an
        // end past the string (an end-of-input program records its length + 1) is cut there.
        if (capture.StartString < m_Config->InputFieldCount && capture.End >= capture.Start) {
            const DfaLargeString &input = *inputs[capture.StartString];
            const uint32_t units = input.Length / sizeof(WCHAR);
            // Both ends are cut to the same limit and End is not below Start, so end - start
            // cannot wrap. For "xyz" with Start 1 and End 4, units is 3, end becomes 3 and bytes
            // is 4.
            const uint32_t start = uint32_t(capture.Start) < units ? uint32_t(capture.Start) : units;
            const uint32_t end = uint32_t(capture.End) < units ? uint32_t(capture.End) : units;
            text = input.Buffer + start;
            bytes = (end - start) * uint32_t(sizeof(WCHAR));
        }
    }
    STATUS status;
    // A FieldBuffer has room for the full byte count, so a long string field gets the capture
    // uncut.
    if (m_LongOutput[k + 1]) {
        const FieldBuffer value = {bytes, text};
        status = enhance->EnhanceFieldData(bus, fieldId, &value);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Failed to enhance FieldId %u to large captured string.",
                     unsigned(fieldId));
        }
    } else {
        // The cut has to come before the narrowing to USHORT: 80000 bytes would otherwise turn
        // into 14464 instead of 65532. The limit is even, so no character is halved.
        const auto length = USHORT(bytes < LONGEST_COUNTED_CAPTURE ? bytes : LONGEST_COUNTED_CAPTURE);
        const UNICODE_STRING value = {length, length, const_cast<WCHAR *>(text)};
        status = enhance->EnhanceFieldData(bus, fieldId, &value);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Failed to enhance FieldId %u to captured string: %wZ.",
                     unsigned(fieldId), &value);
        }
    }
    return QV_SUCCESS(status);
}

// Writes the value first and then the captures in order, stopping at the first failed write. What
// was written before the failure stays in the event.
STATUS StringDfaEnhancer::ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG)
{
    if (m_Config == nullptr) {
        return STATUS_SUCCESS;
    }
    // WriteCapture reads the inputs again after the match, so these arrays have to stay in scope
    // until the last capture is written.
    DfaFieldString strings[STRING_DFA_MAX_INPUTS];
    const DfaLargeString *inputs[STRING_DFA_MAX_INPUTS];
    STATUS status = ProcessStrings(dispatch->Bus, event, m_Config->InputFieldIds.Get(),
                                   m_Config->InputFieldCount, strings, inputs);
    // An event whose inputs cannot be gathered gets no output at all, not even the value 0 that
    // stands for no match.
    if (QV_FAILED(status)) {
        return STATUS_SUCCESS;
    }
    const uint32_t captureCount = m_Config->OutputFieldCount - 1u;
    // Left uninitialised: WriteCapture reads an element only after a match.
    DfaCapture captures[STRING_DFA_MAX_OUTPUTS - 1];
    UCHAR matched = 0;
    ULONGLONG value = 0;
    // The capture size passed is that of the captures the block asks for, not of the whole array,
    // and is 0 for a block without captures.
    status =
        DfaFindMatchMultipleLargeStrings(inputs, m_Config->InputFieldCount, m_Config->Dfa.Get(), &matched,
                                         &value, captures, ULONG(captureCount * sizeof(DfaCapture)));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "DfaFindMatch failed: %!STATUS!.", status);
        return STATUS_SUCCESS;
    }
    // The value field is written without a match too, and must then hold 0 whatever the matcher
    // left here.
    if (matched == 0) {
        value = 0;
    }
    IEnhanceEvent *enhance = nullptr;
    status = QueryInterfaceAs(event, &enhance);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "IEnhanceEvent not implemented by event %x: %!STATUS!.",
                 event->GetEventId(), status);
        return STATUS_SUCCESS;
    }
    const uint16_t valueField = m_Config->OutputFieldIds.Get()[0];
    bool written = true;
    if (valueField != 0) {
        status = enhance->EnhanceFieldData(dispatch->Bus, valueField, &value);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Failed to enhance FieldId %u to value %llu.",
                     unsigned(valueField), static_cast<unsigned long long>(value));
            written = false;
        }
    }
    // A failed value write also keeps the captures from being written.
    for (uint32_t k = 0; written && k < captureCount; k++) {
        written = WriteCapture(enhance, dispatch->Bus, k, matched != 0, captures[k], inputs);
    }
    // No path returns between the successful query and this point, so the reference is given back
    // exactly once.
    enhance->Release();
    return STATUS_SUCCESS;
}
