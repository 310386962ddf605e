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
inline const uint8_t *DfaFirstEntry(const DfaInfo &info, uint16_t state)
{
    uint32_t index = info.StateIndex ? DfaFormat::Load32(info.StateIndex + 4 * size_t(state)) : state;
    return info.Transitions + DfaFormat::EntrySize * size_t(index);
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
        using namespace DfaFormat;
        const uint8_t *first = DfaFirstEntry(info_, state_);
        const uint8_t *at = first;
        DfaEntry entry;
        for (;; at += EntrySize) {
            entry = DfaReadEntry(at);
            if ((entry.Flags & EntryAccept) == 0 &&
                ((entry.Flags & EntryDefault) ? defaultsMatch : entry.Class == symbolClass)) {
                break;
            }
            if (entry.Flags & EntryLast) {
                state_ = DeadTarget;
                return Step::Died;
            }
        }
        if (entry.Flags & EntryProgram) {
            return FollowProgram(entry.Target, stringIndex, position);
        }
        if (entry.Target == DeadTarget) {
            state_ = DeadTarget;
            return Step::Died;
        }
        if (at == first + EntrySize && (entry.Flags & EntryDefault) && entry.Target == state_ &&
            SettlesOn(first)) {
            return Step::Settled;
        }
        state_ = entry.Target;
        return Step::Moved;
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
    Step FollowProgram(uint16_t index, uint8_t stringIndex, int32_t position);
    bool RunProgram(uint32_t index, uint8_t stringIndex, int32_t position, uint64_t &word);
    bool SettlesOn(const uint8_t *first) const;

    const DfaInfo &info_;
    uint8_t separatorClass_;
    uint16_t state_ = 0;
    DfaCapture slots_[DfaFormat::MaxMemoryBanks];
};
