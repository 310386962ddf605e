// A run of one DFA (single or multi) over one input: the steppers read symbols, the machine
// steps. Templated on the stepper and the input source so the per-symbol loop is specialised
// for each pairing of data representation and input kind.
#pragma once

#include "DfaClassify.h"
#include "DfaDense.h"
#include "DfaMachine.h"
#include "DfaMulti.h"
#include "DfaStepInputs.h"
#include "Trace.h"

// A borrowed view of one string. It needs no terminator, because reads are bounded by Length.
template <class Unit> struct DfaSpan {
    const Unit *Data;
    uint32_t Length; // in units
};

// Reads one string through the machine. False when the run died.
template <class Stepper>
bool DfaReadString(DfaMachine &machine, DfaClassCache<Stepper::Kind> &classify,
                   DfaSpan<typename Stepper::Unit> text, uint8_t stringIndex, bool backwards)
{
    // A fresh stepper for each string, since Utf8Units may hold back half of a surrogate pair
    // between reads.
    Stepper stepper;
    // In a string of two one-unit symbols, forward reads report positions 1 and 2, backward reads
    // 1 and 0.
    uint32_t pos = backwards ? text.Length : 0;
    const auto forwards = [&](uint8_t &symbolClass, int32_t &position) {
        if (pos >= text.Length) {
            return false;
        }
        symbolClass = classify(stepper.Forward(text.Data, text.Length, pos));
        position = int32_t(pos);
        return true;
    };
    const auto backwardsNext = [&](uint8_t &symbolClass, int32_t &position) {
        if (pos == 0) {
            return false;
        }
        symbolClass = classify(stepper.Backward(text.Data, pos));
        position = int32_t(pos);
        return true;
    };
    const DfaMachine::Step step = backwards ? machine.FeedString(backwardsNext, stringIndex)
                                            : machine.FeedString(forwards, stringIndex);
    // Settled counts as success too: the rest of the string stays unread and the machine keeps its
    // state for the next separator or for Accept.
    return step != DfaMachine::Step::Died;
}

// Source: Count() strings (at least one), At(i) giving each as a DfaSpan of the stepper's unit.
// dense: the DFA's table, or null (a table of another DFA is not used).
template <class Stepper, class Source>
STATUS RunSingleDfa(const DfaHeader *dfa, const Source &source, UCHAR *matched, ULONGLONG *result,
                    DfaCapture *captures, ULONG captureBytes, const DfaDenseTable *dense = nullptr)
{
    using namespace DfaFormat;
    DfaInfo info;
    STATUS status = DfaExtractData(dfa, &info);
    // On this failure matched and result are left unwritten.
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Failed extracting data from Dfa header: %!STATUS!", status);
        return status;
    }
    *matched = 0;
    *result = 0;
    const bool separatorIsClass = (info.Flags & FlagSeparatorClass) != 0;
    const uint8_t separatorClass = DfaSeparatorClass(info);
    const bool backwards = (info.Flags & FlagBackwards) != 0;
    const uint32_t count = source.Count();
    // The machine keeps a reference to info, so info must outlive it. The dense table is matched
    // by the address of the DFA header, not by content.
    DfaMachine machine(info, separatorClass, dense != nullptr && dense->Dfa == dfa ? dense : nullptr);
    DfaClassCache<Stepper::Kind> classify(info);

    if ((info.Flags & FlagInitialProgram) && info.Instructions) {
        // A backwards run starts at the end of the last string. The subtraction is why the source
        // must hold at least one string.
        const uint32_t first = backwards ? count - 1 : 0;
        const int32_t position = backwards ? int32_t(source.At(first).Length) : 0;
        if (!machine.RunInitialProgram(uint8_t(first), position)) {
            // A run that dies early is a success status with matched 0 and result 0, and the
            // caller's captures stay untouched. A refusal inside Accept differs: it resets the
            // captures and sets result to DeadStateWord.
            return STATUS_SUCCESS;
        }
    }
    bool separatorTaken = false;
    for (uint32_t n = 0; n < count; n++) {
        const uint32_t index = backwards ? count - 1 - n : n;
        const DfaSpan<typename Stepper::Unit> text = source.At(index);
        // Separators stand between strings, so three strings feed two. Each is reported at the
        // edge where reading of the coming string begins: offset 0 forwards, its length backwards.
        if (n > 0 && !separatorTaken) {
            const int32_t position = backwards ? int32_t(text.Length) : 0;
            if (machine.Feed(separatorClass, !separatorIsClass, uint8_t(index), position) ==
                DfaMachine::Step::Died) {
                return STATUS_SUCCESS;
            }
        }
        separatorTaken = false;
        const DfaMachine::Shortcut shortcut = machine.TryShortcut();
        // Before the first string a shortcut decides the whole input, for a list as for one
        // string: the state accepts (or waits for a separator) whatever follows.
        if (n == 0 && shortcut != DfaMachine::Shortcut::None) {
            break;
        }
        switch (shortcut) {
        case DfaMachine::Shortcut::SkipString:
            // The string is skipped but its separator is not: separatorTaken is still false, so
            // the next round feeds it.
            continue;
        case DfaMachine::Shortcut::SkipToSeparator:
            // The separator transition taken by the shortcut may itself lead to DeadTarget.
            if (machine.Dead()) {
                return STATUS_SUCCESS;
            }
            // Tells the next round that TryShortcut has consumed the separator; feeding it again
            // would step twice over one boundary.
            separatorTaken = true;
            continue;
        case DfaMachine::Shortcut::None:
            break;
        }
        if (!DfaReadString<Stepper>(machine, classify, text, uint8_t(index), backwards)) {
            return STATUS_SUCCESS;
        }
    }
    const uint32_t last = backwards ? 0 : count - 1;
    // Forwards, the end of input lies one beyond the position after the last symbol: a string of
    // length 3 ends at 4, while its last symbol reports 3. Backwards both are 0.
    const int32_t endPosition = backwards ? 0 : int32_t(source.At(last).Length + 1);
    *matched = machine.Accept(uint8_t(last), endPosition, result, captures, captureBytes) ? 1 : 0;
    return STATUS_SUCCESS;
}

template <class Stepper, class Source>
STATUS RunMultiDfa(const DfaHeader *dfa, const Source &source, UCHAR *matched, ULONGLONG *result,
                   DfaCapture *captures, ULONG captureBytes)
{
    DfaMultiInfo multi;
    STATUS status = DfaExtractMulti(dfa, &multi);
    if (QV_FAILED(status)) {
        return status;
    }
    *matched = 0;
    *result = 0;
    const DfaHeader *entry;
    if (multi.GateCount != 0) {
        UCHAR opened = 0;
        // One matching gate is enough, so the loop stops at the first. Gates run without a capture
        // buffer, and their result is thrown away.
        for (uint32_t i = 0; i < multi.GateCount && !opened; i++) {
            ULONGLONG ignored;
            status = DfaMultiEntry(multi, i, &entry);
            if (QV_SUCCESS(status)) {
                status = RunSingleDfa<Stepper>(entry, source, &opened, &ignored, nullptr, 0);
            }
            if (QV_FAILED(status)) {
                return status;
            }
        }
        if (!opened) {
            return STATUS_SUCCESS;
        }
    } else if (multi.MemberCount == 0) {
        // A header with gates but no members passes this check and ends unmatched even when a gate
        // opens.
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Multi Dfa has neither gates nor members");
        return STATUS_UNSUCCESSFUL;
    }
    for (uint32_t i = 0; i < multi.MemberCount; i++) {
        UCHAR memberMatched;
        ULONGLONG memberResult;
        // Members follow the gates in the offset list: with 2 gates, member 0 is entry 2.
        status = DfaMultiEntry(multi, multi.GateCount + i, &entry);
        if (QV_SUCCESS(status)) {
            status =
                RunSingleDfa<Stepper>(entry, source, &memberMatched, &memberResult, captures, captureBytes);
        }
        // When combining, an error in a later member is returned even though matched and result
        // may already hold earlier matches.
        if (QV_FAILED(status)) {
            return status;
        }
        if (memberMatched) {
            *matched = 1;
            // Without Combine the first match in list order wins and its captures stand. With it,
            // results are ORed, so 0x1 and 0x4 give 0x5, while the captures are overwritten by
            // each later member that reaches Accept, matching or not.
            if (!multi.Combine) {
                *result = memberResult;
                return STATUS_SUCCESS;
            }
            *result |= memberResult;
        }
    }
    return STATUS_SUCCESS;
}
