// The entry points: parameter checks, the input-kind check and the choice of stepper, then a
// single or multi run.
#include "Dfa.h"
#include "DfaRun.h"
#include "Trace.h"

using namespace DfaFormat;

namespace {

// Gives one string the same Count and At shape as StringList, so the run templates accept either.
// The text is borrowed and has to outlive the run.
template <class Unit> struct OneString {
    DfaSpan<Unit> text;
    uint32_t Count() const { return 1; }
    DfaSpan<Unit> At(uint32_t) const { return text; }
};

// A list of string records; a null record is an empty string.
template <class Unit, class Record> struct StringList {
    // Borrowed from the caller: neither the pointer array nor the records are copied, so both have
    // to stay in place during the run.
    const Record *const *records;
    uint32_t count;
    uint32_t Count() const { return count; }
    DfaSpan<Unit> At(uint32_t i) const
    {
        const Record *record = records[i];
        if (record == nullptr) {
            return {nullptr, 0};
        }
        // Length is in bytes, and the division drops an incomplete last unit: 7 bytes of WCHAR
        // text give 3 units.
        return {reinterpret_cast<const Unit *>(record->Buffer), uint32_t(record->Length / sizeof(Unit))};
    }
};

// Text is read as code points for the Unicode kind, else as UTF-16 code units.
template <class Unit> struct TextSteppers;
template <> struct TextSteppers<WCHAR> {
    using Units = DfaStep::Utf16Units;
    using CodePoints = DfaStep::Utf16CodePoints;
};
// uint8_t means UTF-8 text here. Binary input has the same unit type but does not pass through
// RunText.
template <> struct TextSteppers<uint8_t> {
    using Units = DfaStep::Utf8Units;
    using CodePoints = DfaStep::Utf8CodePoints;
};

const uint8_t *Bytes(const DfaHeader *dfa)
{
    return reinterpret_cast<const uint8_t *>(dfa);
}

// Every entry point ends up here once its parameters are checked. The stepper is fixed at compile
// time, so the DFA's own flags are compared with it before either kind of run starts.
template <class Stepper, class Source>
STATUS Run(const DfaHeader *dfa, const Source &source, UCHAR *matched, ULONGLONG *result,
           DfaCapture *captures, ULONG captureBytes, const DfaDenseTable *dense = nullptr)
{
    // RunText picks Units for every kind but Unicode, so a binary DFA handed to a text entry point
    // also arrives here, and this comparison is what has to turn it away.
    STATUS status = TestInputFlags(dfa, Stepper::Kind);
    if (QV_FAILED(status)) {
        return status;
    }
    // The version is tested first because the multi flag has a meaning only from version 3 on; a
    // version 2 DFA with that bit set runs as a single one. A multi run is not given the dense
    // table.
    if (Load16(Bytes(dfa) + OffVersion) >= MultiVersion && (Bytes(dfa)[OffFlags] & FlagMulti)) {
        return RunMultiDfa<Stepper>(dfa, source, matched, result, captures, captureBytes);
    }
    return RunSingleDfa<Stepper>(dfa, source, matched, result, captures, captureBytes, dense);
}

template <class Unit, class Source>
STATUS RunText(const DfaHeader *dfa, const Source &source, UCHAR *matched, ULONGLONG *result,
               DfaCapture *captures, ULONG captureBytes, const DfaDenseTable *dense = nullptr)
{
    // The mask keeps the top two bits: flags 0x44 give 0x40, so the text is stepped by code
    // points.
    if ((Bytes(dfa)[OffFlags] & InputKindMask) == InputUnicode) {
        return Run<typename TextSteppers<Unit>::CodePoints>(dfa, source, matched, result, captures,
                                                            captureBytes, dense);
    }
    return Run<typename TextSteppers<Unit>::Units>(dfa, source, matched, result, captures, captureBytes,
                                                   dense);
}

// Has to pass before RunText, which reads the header through dfa at once. The capture arguments
// are not examined here.
STATUS CheckCommon(const DfaHeader *dfa, UCHAR *matched, ULONGLONG *result)
{
    if (dfa == nullptr || matched == nullptr || result == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Invalid parameter Dfa: 0x%p Matched: 0x%p Result: 0x%p",
                 static_cast<const void *>(dfa), static_cast<void *>(matched), static_cast<void *>(result));
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// A null pointer with length 0 is accepted as an empty string; only a null pointer that claims
// bytes is an error.
STATUS CheckString(const void *data, ULONG length)
{
    if (data == nullptr && length != 0) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "nullptr string passed as argument");
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// A list needs at least one element, but an element may be null, since StringList turns it into an
// empty string. The first bad record ends the check with its status.
template <class Record> STATUS CheckList(const Record *const *strings, USHORT count)
{
    if (strings == nullptr || count == 0) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Invalid parameter Strings: 0x%p StringCount %hu",
                 static_cast<const void *>(strings), count);
        return STATUS_INVALID_PARAMETER;
    }
    for (USHORT i = 0; i < count; i++) {
        if (strings[i] != nullptr) {
            STATUS status = CheckString(strings[i]->Buffer, strings[i]->Length);
            if (QV_FAILED(status)) {
                return status;
            }
        }
    }
    return STATUS_SUCCESS;
}

// The parameter checks of the list entry points, the list's only once the rest passed.
template <class Record>
STATUS CheckListCall(const Record *const *strings, USHORT count, const DfaHeader *dfa, UCHAR *matched,
                     ULONGLONG *result)
{
    STATUS status = CheckCommon(dfa, matched, result);
    if (QV_FAILED(status)) {
        return status;
    }
    return CheckList(strings, count);
}

// Unit is named by the caller because it cannot be deduced from the arguments; Record follows from
// the type of the list. That lets UNICODE_STRING, DfaLargeString and DfaUtf8String share this
// path.
template <class Unit, class Record>
STATUS MatchTextList(const Record *const *strings, USHORT count, const DfaHeader *dfa, UCHAR *matched,
                     ULONGLONG *result, DfaCapture *captures, ULONG captureBytes,
                     const DfaDenseTable *dense = nullptr)
{
    STATUS status = CheckListCall(strings, count, dfa, matched, result);
    if (QV_FAILED(status)) {
        return status;
    }
    return RunText<Unit>(dfa, StringList<Unit, Record>{strings, count}, matched, result, captures,
                         captureBytes, dense);
}

// One string of lengthInBytes bytes of Unit text.
template <class Unit>
STATUS MatchText(ULONG lengthInBytes, const void *data, const DfaHeader *dfa, UCHAR *matched,
                 ULONGLONG *result, DfaCapture *captures, ULONG captureBytes)
{
    // The string is looked at only if the common checks passed, so the status returned is that of
    // the first failure.
    STATUS status = CheckCommon(dfa, matched, result);
    if (QV_SUCCESS(status)) {
        status = CheckString(data, lengthInBytes);
    }
    if (QV_FAILED(status)) {
        return status;
    }
    // An empty string still counts as one string: Count stays 1 and the span has length 0.
    OneString<Unit> source{{static_cast<const Unit *>(data), lengthInBytes / ULONG(sizeof(Unit))}};
    return RunText<Unit>(dfa, source, matched, result, captures, captureBytes);
}

} // namespace

// The masked flag bits are compared directly with the enum, so the DfaInputKind values have to
// stay equal to the InputUtf16, InputUnicode and InputBinary bits. Flags 0x84, for example, match
// only the binary kind.
STATUS TestInputFlags(const DfaHeader *dfa, DfaInputKind inputKind)
{
    const uint8_t flags = Bytes(dfa)[OffFlags];
    if ((flags & InputKindMask) == inputKind) {
        return STATUS_SUCCESS;
    }
    // Puts both flag bytes into one number for the log: 0x40 with a high byte of 0x02 shows as
    // 0x0240.
    const unsigned shown = flags | unsigned(Bytes(dfa)[OffFlagsHigh]) << 8;
    // The switch only selects the message; every mismatch returns the same status below.
    switch (inputKind) {
    case DfaStepInputUtf16:
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Invalid Dfa flags for DfaStepInputUtf16: 0x%04X", shown);
        break;
    case DfaStepInputUnicode:
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Invalid Dfa flags for DfaStepInputUnicode: 0x%04X", shown);
        break;
    case DfaStepInputBinary:
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Invalid Dfa flags for DfaStepInputBinary: 0x%04X", shown);
        break;
    }
    return STATUS_QV_UNSUPPORTED_CONTENT;
}

STATUS DfaFindMatchLargeString(ULONG lengthInBytes, const WCHAR *data, const DfaHeader *dfa, UCHAR *matched,
                               ULONGLONG *result, DfaCapture *captures, ULONG captureBytes)
{
    return MatchText<WCHAR>(lengthInBytes, data, dfa, matched, result, captures, captureBytes);
}

// The char pointer becomes uint8_t on its way through the const void parameter of MatchText, so
// lead bytes above 0x7F are not negative.
STATUS DfaFindMatchUtf8(ULONG lengthInBytes, const char *data, const DfaHeader *dfa, UCHAR *matched,
                        ULONGLONG *result, DfaCapture *captures, ULONG captureBytes)
{
    return MatchText<uint8_t>(lengthInBytes, data, dfa, matched, result, captures, captureBytes);
}

// Offers no captures, so it passes a null buffer of 0 bytes.
STATUS DfaFindMatchMultipleStrings(const UNICODE_STRING *const *strings, USHORT stringCount,
                                   const DfaHeader *dfa, UCHAR *matched, ULONGLONG *result)
{
    return MatchTextList<WCHAR>(strings, stringCount, dfa, matched, result, nullptr, 0);
}

// The address of the parameter serves as a list of one. A null string makes the count 0, which
// CheckList rejects, whereas a null record inside a longer list is taken as empty.
STATUS DfaFindMatchString(const UNICODE_STRING *string, const DfaHeader *dfa, UCHAR *matched,
                          ULONGLONG *result, DfaCapture *captures, ULONG captureBytes)
{
    return MatchTextList<WCHAR>(&string, string ? 1 : 0, dfa, matched, result, captures, captureBytes);
}

// The one entry point that accepts a dense table; the others leave it at null.
STATUS DfaFindMatchMultipleLargeStrings(const DfaLargeString *const *strings, USHORT stringCount,
                                        const DfaHeader *dfa, UCHAR *matched, ULONGLONG *result,
                                        DfaCapture *captures, ULONG captureBytes, const DfaDenseTable *dense)
{
    return MatchTextList<WCHAR>(strings, stringCount, dfa, matched, result, captures, captureBytes, dense);
}

STATUS DfaFindMatchMultipleUtf8(const DfaUtf8String *const *strings, USHORT stringCount, const DfaHeader *dfa,
                                UCHAR *matched, ULONGLONG *result, DfaCapture *captures, ULONG captureBytes)
{
    return MatchTextList<uint8_t>(strings, stringCount, dfa, matched, result, captures, captureBytes);
}

// Goes to Run directly, since bytes have a single stepper and there is no choice between units and
// code points to make.
STATUS DfaFindMatchLargeStringsBinary(const DfaByteString *const *strings, USHORT stringCount,
                                      const DfaHeader *dfa, UCHAR *matched, ULONGLONG *result,
                                      DfaCapture *captures, ULONG captureBytes)
{
    STATUS status = CheckListCall(strings, stringCount, dfa, matched, result);
    if (QV_FAILED(status)) {
        return status;
    }
    return Run<DfaStep::Bytes>(dfa, StringList<uint8_t, DfaByteString>{strings, stringCount}, matched, result,
                               captures, captureBytes);
}
