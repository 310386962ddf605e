/*
 * Copies one text field of an event into a working buffer, lets a list of DFAs replace the parts
 * they capture, and adds the result to the event as another field. PrepareSetConfiguration checks
 * the block and registers for its channel, ProcessingChannelFile swaps in the list from a channel
 * file, and ProcessEvent applies that list under the channel's read lock. The entries run in
 * order, each on the text the previous ones left. Events pass untouched until a block is set; with
 * a block but no list, the output is a plain copy of the input.
 */
#include "StringSubstitutionEnhancer.h"

#include <cstring>
#include <memory>
#include <new>

#include "Pool.h"
#include "Trace.h"

namespace {
constexpr uint32_t SUBSTITUTION_VERSION = 1;
constexpr uint32_t POOL_TAG_SUBSTITUTION_FILE = PoolTag("SsCf");
// A DFA's capture count is one byte.
constexpr uint32_t MAX_CAPTURES = 255;

// The working text of the dispatch thread, made on its first event and kept for its next ones.
WCHAR *WorkingText()
{
    // One buffer per thread, so events handled on different threads do not overwrite each other's
    // text. It is freed when the thread ends, and a failed allocation leaves it null so the next
    // event tries again.
    thread_local std::unique_ptr<WCHAR[]> text;
    if (text == nullptr) {
        // The extra character leaves room for a terminator after a text of full length.
        text.reset(new (std::nothrow) WCHAR[SUBSTITUTION_MAX_CHARACTERS + 1]);
    }
    return text.get();
}

// A text field's value as a counted view (long strings beyond what fits are cut).
UNICODE_STRING TextOfField(const void *value, bool isLong)
{
    // A missing field counts as an empty text, not as an error.
    if (value == nullptr) {
        return UNICODE_STRING{0, 0, nullptr};
    }
    if (isLong) {
        const auto *text = static_cast<const FieldBuffer *>(value);
        // 0xFFFE is the largest even byte count that a 16-bit length holds: 0x12345 bytes are cut
        // to 0xFFFE, and 7 bytes become 6.
        const uint32_t bytes = text->Length < 0xFFFE ? text->Length & ~1u : 0xFFFE;
        return UNICODE_STRING{USHORT(bytes), USHORT(bytes),
                              const_cast<WCHAR *>(static_cast<const WCHAR *>(text->Data))};
    }
    // Copies the length and the pointer only; the characters still belong to the field.
    return *static_cast<const UNICODE_STRING *>(value);
}

// The checks of CheckStringSubstitutionBlock; which of the two fields hold long strings.
STATUS CheckBlock(const void *config, size_t size, const BlockCheckEnvironment &environment, bool *longInput,
                  bool *longOutput)
{
    // The size is settled first, since the version and the field ids are read from the block
    // below.
    if (config == nullptr || size < sizeof(StringSubstitutionConfig)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Template enhancer ConfigSize too small: %Iu < %u", size,
                 unsigned(sizeof(StringSubstitutionConfig)));
        return STATUS_QV_INVALID_CONTENT;
    }
    const auto *block = static_cast<const StringSubstitutionConfig *>(config);
    if (block->Version != SUBSTITUTION_VERSION) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "StringSubstitution enhancer config version mismatch: %u != %u",
                 unsigned(block->Version), SUBSTITUTION_VERSION);
        return STATUS_QV_INVALID_CONTENT;
    }
    STATUS status = DfaConfigTextField(environment, block->InputFieldId, 0, longInput);
    return QV_SUCCESS(status) ? DfaConfigTextField(environment, block->OutputFieldId, 1, longOutput) : status;
}

// The list of a valid file of the format; null for any other file.
const void *ValidateSubstitutionFile(uint8_t *copy, size_t size)
{
    // A file too short for a header is refused by the fix-up below, before any header is read.
    GENERIC_CHANNEL_FILE_HEADER header = {};
    // Tells files of another kind apart with a message of their own before the costlier
    // validation. The header is copied out, so the file's bytes need no alignment.
    if (size >= sizeof(header)) {
        std::memcpy(&header, copy, sizeof(header));
        if (header.Magic != CHANNEL_FILE_MAGIC || header.HeaderVersion != CHANNEL_FILE_HEADER_VERSION ||
            header.ContentFormat != DFA_CONTENT_STRING_SUBSTITUTION) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Invalid channel file header info (0x%lx, 0x%x, 0x%x)",
                     static_cast<unsigned long>(header.Magic), unsigned(header.HeaderVersion),
                     unsigned(header.ContentFormat));
            return nullptr;
        }
    }
    // Works on the writable copy in place and has to succeed before the list in it is followed.
    if (QV_FAILED(FixupAndValidateStringSubstitutionDfaBlob(size, copy))) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Fixup and validation of DFA blob failed.");
        return nullptr;
    }
    return ChannelContentRoot<DfaEntryList<SubstitutionEntry>>(copy);
}

} // namespace

// Runs the same checks as PrepareSetConfiguration and drops the two flags, so a block that passes
// here is judged by the same rules when it is applied.
STATUS CheckStringSubstitutionBlock(const void *config, size_t size, const BlockCheckEnvironment &environment)
{
    bool longInput = false, longOutput = false;
    return CheckBlock(config, size, environment, &longInput, &longOutput);
}

// Start and end count characters, end excluded, while the replacement's length is in bytes. In
// "abcdef", replacing 2 to 4 with "X" gives head 4, tail 12 - 8 = 4 and length 4 + 2 + 4 = 10
// bytes: "abXef". The caller must have checked the range, as an end past the text would make the
// unsigned tail wrap.
STATUS SubstituteCapture(UNICODE_STRING *text, LONG start, LONG end,
                         const SubstitutionReplacement &replacement)
{
    const uint32_t head = uint32_t(start) * sizeof(WCHAR);
    const uint32_t tail = text->Length - uint32_t(end) * sizeof(WCHAR);
    const uint32_t length = head + replacement.Length + tail;
    // Tested before anything moves, so a refused replacement leaves the text as it was.
    if (length > text->MaximumLength) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Replacement string is longer than MaximumLength");
        return STATUS_UNSUCCESSFUL;
    }
    auto *bytes = reinterpret_cast<uint8_t *>(text->Buffer);
    // The tail moves first, or a replacement longer than the capture would overwrite it. Source
    // and target can overlap, hence memmove.
    std::memmove(bytes + head + replacement.Length, bytes + uint32_t(end) * sizeof(WCHAR), tail);
    if (replacement.Length != 0) {
        std::memcpy(bytes + head, replacement.Text.Get(), replacement.Length);
    }
    // A text that fills the buffer gets no terminator here; Length is what counts.
    if (length + sizeof(WCHAR) <= text->MaximumLength) {
        text->Buffer[length / sizeof(WCHAR)] = 0;
    }
    text->Length = USHORT(length);
    return STATUS_SUCCESS;
}

// Works from the end of the text to its start, so a replacement never shifts the offsets of
// captures still to come. With "a1b2" and captures 1-2 and 3-4 both becoming "XX", the first step
// gives "a1bXX" and the second "aXXbXX". A failure partway leaves the replacements already made.
STATUS SubstituteCaptures(UNICODE_STRING *text, const DfaCapture *captures,
                          const SubstitutionReplacement *replacements, uint32_t count)
{
    // The set captures, by descending Start.
    uint8_t order[MAX_CAPTURES];
    uint32_t set = 0;
    for (uint32_t i = 0; i < count && i < MAX_CAPTURES; i++) {
        const DfaCapture &capture = captures[i];
        // Both ends at -1 mean the capture took no part in the match. A single -1 is not skipped
        // and fails the bounds check below.
        if (capture.Start == -1 && capture.End == -1) {
            continue;
        }
        uint32_t at = set++;
        // Insertion sort on capture numbers; the captures themselves stay in place because each
        // number also picks its replacement.
        while (at > 0 && captures[order[at - 1]].Start < capture.Start) {
            order[at] = order[at - 1];
            at--;
        }
        order[at] = uint8_t(i);
    }
    // Each capture must end before the one after it in the text starts (it is already replaced).
    int64_t limit = text->Length / sizeof(WCHAR);
    for (uint32_t n = 0; n < set; n++) {
        const DfaCapture &capture = captures[order[n]];
        // Overlapping captures are refused here. With 0-5 and 1-3, the inner one is replaced first
        // and sets the limit to 1, so the outer end of 5 is out of bounds.
        if (capture.Start < 0 || capture.End < capture.Start || capture.End > limit) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Capture is out of bounds. Start,End: %d,%d.",
                     int(capture.Start), int(capture.End));
            return STATUS_UNSUCCESSFUL;
        }
        STATUS status = SubstituteCapture(text, capture.Start, capture.End, replacements[order[n]]);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "SubstituteCapture failed for capture %d: %!STATUS!",
                     int(order[n]), status);
            return status;
        }
        limit = capture.Start;
    }
    return STATUS_SUCCESS;
}

StringSubstitutionEnhancer::StringSubstitutionEnhancer(ComponentContext *owner)
    : ObjectBase(owner), m_Channel(POOL_TAG_SUBSTITUTION_FILE)
{}

STATUS StringSubstitutionEnhancer::Initialize()
{
    // The constructor takes its owner as a ComponentContext, which is what makes this cast valid.
    return m_Channel.OpenRegistry(static_cast<ComponentContext *>(GetOwner()));
}

STATUS StringSubstitutionEnhancer::QueryInterface(uint32_t interfaceId, void **object)
{
    return FindInterface(interfaceId, object, STATUS_NOINTERFACE);
}

STATUS StringSubstitutionEnhancer::PrepareSetConfiguration(const void *config, size_t size,
                                                           ComponentContext *, IEventBus *bus)
{
    BlockCheckEnvironment environment;
    STATUS status = BlockCheckEnvironment::OfBus(bus, &environment);
    if (QV_SUCCESS(status)) {
        status = CheckBlock(config, size, environment, &m_LongInput, &m_LongOutput);
    }
    if (QV_FAILED(status)) {
        return status;
    }
    m_Channel.Unregister();
    // Only the pointer is kept, so the block must outlive its use here. It is set before Register
    // because ProcessingChannelFile drops files while there is no block or the channel differs.
    m_Config = static_cast<const StringSubstitutionConfig *>(config);
    return m_Channel.Register(m_Config->ChannelId, this);
}

// Nothing is left to do: PrepareSetConfiguration has already put the block into use.
STATUS StringSubstitutionEnhancer::SetConfiguration(const void *, size_t, ComponentContext *)
{
    return STATUS_SUCCESS;
}

STATUS StringSubstitutionEnhancer::AbortSetConfiguration()
{
    return STATUS_SUCCESS;
}

STATUS StringSubstitutionEnhancer::ChannelUpToDate(IEventBus *, uint32_t, uint32_t)
{
    return STATUS_SUCCESS;
}

STATUS StringSubstitutionEnhancer::ProcessingChannelFile(IEventBus *, uint32_t channel, const void *data,
                                                         size_t size)
{
    // Files of other channels are ignored without an error.
    if (m_Config == nullptr || channel != m_Config->ChannelId) {
        return STATUS_SUCCESS;
    }
    // The outcome is not passed on: a file that fails validation still gets a success status.
    m_Channel.Replace(data, size, ValidateSubstitutionFile);
    return STATUS_SUCCESS;
}

// Returns false only when a DFA search fails, and then no output is written. A failed replacement
// merely ends the loop and returns true, so the text reached so far becomes the output.
bool StringSubstitutionEnhancer::Substitute(UNICODE_STRING *text)
{
    // Held to the end of the function, since the list, its DFAs and the replacement texts all lie
    // in the file that Replace may swap.
    ReadHold hold(m_Channel.Lock());
    const auto *list = m_Channel.RootAs<DfaEntryList<SubstitutionEntry>>();
    const uint32_t count = list != nullptr ? uint32_t(list->Count) : 0;
    for (uint32_t i = 0; i < count; i++) {
        const SubstitutionEntry *entry = list->At(i);
        const DfaHeader *dfa = entry->Dfa.Get();
        if (dfa == nullptr) {
            continue;
        }
        // Keeping the low byte caps the count at 255, so it cannot exceed the array below.
        const uint32_t captureCount = uint32_t(entry->CaptureCount) & 0xFF;
        DfaCapture captures[MAX_CAPTURES];
        UCHAR matched = 0;
        ULONGLONG value = 0;
        STATUS status = DfaFindMatchString(text, dfa, &matched, &value, captures,
                                           ULONG(captureCount * sizeof(DfaCapture)));
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "DfaFindMatch failed: %!STATUS!", status);
            return false;
        }
        if (matched == 0) {
            continue;
        }
        // Changes the text in place, so the next entry's DFA searches the result of this one.
        status = SubstituteCaptures(text, captures, entry->Replacements.Get(), captureCount);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "SubstituteCaptures failed for substitution %i: %!STATUS!",
                     int(i), status);
            break;
        }
    }
    return true;
}

// Reports success on every path; problems are only traced, so a failed substitution does not turn
// into a failed event.
STATUS StringSubstitutionEnhancer::ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG)
{
    if (m_Config == nullptr) {
        return STATUS_SUCCESS;
    }
    // A field that already has a value is left alone, which is tested before any other work.
    if (event->GetFieldPointer(m_Config->OutputFieldId) != nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Cannot enhance event type %x: destination field already populated",
                 event->GetEventId());
        return STATUS_SUCCESS;
    }
    // Once the query succeeds, this reference must be released on each way out, including the
    // early return below.
    IEnhanceEvent *enhance = nullptr;
    STATUS status = QueryInterfaceAs(event, &enhance);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "IEnhanceEvent not implemented by evt %x: %!STATUS!",
                 event->GetEventId(), status);
        return STATUS_SUCCESS;
    }
    WCHAR *buffer = WorkingText();
    if (buffer == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Unable to allocate substitution string");
        enhance->Release();
        return STATUS_SUCCESS;
    }
    const UNICODE_STRING input = TextOfField(event->GetFieldPointer(m_Config->InputFieldId), m_LongInput);
    // The maximum leaves out the buffer's extra character, so the terminator below still fits when
    // the text is full. Longer input is cut to this maximum.
    UNICODE_STRING text = {0, USHORT(SUBSTITUTION_MAX_CHARACTERS * sizeof(WCHAR)), buffer};
    text.Length = input.Length < text.MaximumLength ? input.Length : text.MaximumLength;
    if (text.Length != 0) {
        std::memcpy(buffer, input.Buffer, text.Length);
    }
    buffer[text.Length / sizeof(WCHAR)] = 0;
    if (Substitute(&text)) {
        // The value's form must match the output field's kind as the block check found it. Both
        // forms point into the thread's buffer, which the next event on this thread overwrites.
        if (m_LongOutput) {
            const FieldBuffer value = {text.Length, buffer};
            status = enhance->EnhanceFieldData(dispatch->Bus, m_Config->OutputFieldId, &value);
        } else {
            status = enhance->EnhanceFieldData(dispatch->Bus, m_Config->OutputFieldId, &text);
        }
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Failed to enhance FieldId %u to captured string: %wZ.",
                     unsigned(m_Config->OutputFieldId), &text);
        }
    }
    enhance->Release();
    return STATUS_SUCCESS;
}
