// The automaton itself, independent of how input is read: the step over one symbol class,
// memory-instruction programs with their capture banks, the start shortcut and acceptance.
// All working state lives in this object, on the caller's stack.
#pragma once

#include "DfaInfo.h"

struct DfaEntry {
    uint8_t Flags;
    uint8_t Class;
    uint16_t Target;
};

inline DfaEntry DfaReadEntry(const uint8_t *entry)
{
    uint32_t v = DfaFormat::Load32(entry);
    return {uint8_t(v), uint8_t(v >> 8), uint16_t(v >> 16)};
}

// The first transition entry of a state: through the state index table when there is one,
// else the state number is the entry index.
inline const uint8_t *DfaFirstEntry(const uint8_t *transitions, const uint8_t *stateIndex, uint16_t state)
{
    uint32_t index = stateIndex ? DfaFormat::Load32(stateIndex + 4 * size_t(state)) : state;
    return transitions + DfaFormat::EntrySize * size_t(index);
}
inline const uint8_t *DfaFirstEntry(const DfaInfo &info, uint16_t state)
{
    return DfaFirstEntry(info.Transitions, info.StateIndex, state);
}

class DfaMachine {
public:
    enum class Step { Moved, Settled, Died };
    enum class Shortcut { None, SkipString, SkipToSeparator };

    // separatorClass: the class the separator is fed as (class 1 itself, or the class of 0).
    DfaMachine(const DfaInfo &info, uint8_t separatorClass);

    bool Dead() const { return state_ == DfaFormat::DeadTarget; }

    // One symbol of the given class. defaultsMatch is false only for a separator fed as class 1
    // itself, which only explicit class-1 entries accept. Settled: the state loops on every
    // symbol and its outcome is fixed, so the rest of the string cannot change it.
    Step Feed(uint8_t symbolClass, bool defaultsMatch, uint8_t stringIndex, int32_t position)
    {
        uint16_t state = state_;
        bool plain = false;
        const Step step = StepFrom(state, info_.Transitions, info_.StateIndex, symbolClass, defaultsMatch,
                                   stringIndex, position, plain);
        state_ = state;
        return step;
    }

    // Feeds the symbols of one string as Feed does, the state and the tables held in registers
    // between them: next(symbolClass, position) gives each and is false at the end of the string.
    // Moved when the string ended. A state that looped on a class without a program loops on it
    // again, so a run of such symbols (the letters of a name under a loop over a range) reads no
    // table.
    template <class Next> Step FeedString(Next next, uint8_t stringIndex)
    {
        const uint8_t *const transitions = info_.Transitions;
        const uint8_t *const stateIndex = info_.StateIndex;
        uint16_t state = state_;
        uint16_t loopState = DfaFormat::DeadTarget;
        uint8_t loopClass = 0;
        uint8_t symbolClass;
        int32_t position;
        Step step = Step::Moved;
        while (step == Step::Moved && next(symbolClass, position)) {
            if (state == loopState && symbolClass == loopClass) {
                continue;
            }
            const uint16_t from = state;
            bool plain = false;
            step = StepFrom(state, transitions, stateIndex, symbolClass, true, stringIndex, position, plain);
            if (plain && state == from) {
                loopState = state;
                loopClass = symbolClass;
            }
        }
        state_ = state;
        return step;
    }

    // The program at index 0, run before the first symbol; the state word starts at 0 after it.
    // False when it killed the run.
    bool RunInitialProgram(uint8_t stringIndex, int32_t position);

    // Tried before each string: a state that accepts (or waits for the separator) whatever the
    // string holds lets the string be skipped.
    Shortcut TryShortcut();

    // End of input: fills result and the caller's captures; true when the run matched.
    bool Accept(uint8_t stringIndex, int32_t position, ULONGLONG *result, DfaCapture *captures,
                ULONG captureBytes);

private:
    // One step from state, which it updates; plain: the step ran no program.
    Step StepFrom(uint16_t &state, const uint8_t *transitions, const uint8_t *stateIndex, uint8_t symbolClass,
                  bool defaultsMatch, uint8_t stringIndex, int32_t position, bool &plain)
    {
        using namespace DfaFormat;
        const uint8_t *first = DfaFirstEntry(transitions, stateIndex, state);
        const uint8_t *at = first;
        DfaEntry entry;
        for (;; at += EntrySize) {
            entry = DfaReadEntry(at);
            if ((entry.Flags & EntryAccept) == 0 &&
                ((entry.Flags & EntryDefault) ? defaultsMatch : entry.Class == symbolClass)) {
                break;
            }
            if (entry.Flags & EntryLast) {
                state = DeadTarget;
                return Step::Died;
            }
        }
        plain = (entry.Flags & EntryProgram) == 0;
        if (!plain) {
            state = ProgramTarget(entry.Target, stringIndex, position);
            return state == DeadTarget ? Step::Died : Step::Moved;
        }
        if (entry.Target == DeadTarget) {
            state = DeadTarget;
            return Step::Died;
        }
        if (at == first + EntrySize && (entry.Flags & EntryDefault) && entry.Target == state &&
            SettlesOn(first)) {
            return Step::Settled;
        }
        state = entry.Target;
        return Step::Moved;
    }
    // The state the program of a transition moves to: DeadTarget when it fails.
    uint16_t ProgramTarget(uint16_t index, uint8_t stringIndex, int32_t position);
    bool RunProgram(uint32_t index, uint8_t stringIndex, int32_t position, uint64_t &word);
    bool SettlesOn(const uint8_t *first) const;

    const DfaInfo &info_;
    uint8_t separatorClass_;
    uint16_t state_ = 0;
    DfaCapture slots_[DfaFormat::MaxMemoryBanks];
};
