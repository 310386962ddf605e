// The automaton itself, independent of how input is read: the step over one symbol class,
// memory-instruction programs with their capture banks, the start shortcut and acceptance.
// All working state lives in this object, on the caller's stack.
#pragma once

#include "DfaDense.h"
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

// What the step from a state over one symbol class does: the entry list decides it alone.
struct DfaChoice {
    enum Action : uint8_t { Move, Program, Settle, Die };
    Action Kind;
    uint16_t Target; // the state moved to, or the program's index
};

// Whether a state whose list starts at first, looping on every symbol, has a fixed outcome: it
// accepts, or it waits for the separator (fed as class 1 itself).
inline bool DfaSettlesOn(const uint8_t *first, uint8_t separatorClass)
{
    DfaEntry head = DfaReadEntry(first);
    return (head.Flags & DfaFormat::EntryAccept) ||
           (head.Flags == 0 && head.Class == DfaFormat::SeparatorClass &&
            separatorClass == DfaFormat::SeparatorClass);
}

// The step from state (its list at first) over a symbol of the class. defaultsMatch is false only
// for a separator fed as class 1 itself, which only explicit class-1 entries accept. Settle: the
// state loops on every symbol and its outcome is fixed, so the rest of the string cannot change it.
inline DfaChoice DfaChoose(const uint8_t *first, uint16_t state, uint8_t symbolClass, bool defaultsMatch,
                           uint8_t separatorClass)
{
    using namespace DfaFormat;
    const uint8_t *at = first;
    DfaEntry entry;
    for (;; at += EntrySize) {
        entry = DfaReadEntry(at);
        if ((entry.Flags & EntryAccept) == 0 &&
            ((entry.Flags & EntryDefault) ? defaultsMatch : entry.Class == symbolClass)) {
            break;
        }
        if (entry.Flags & EntryLast) {
            return {DfaChoice::Die, DeadTarget};
        }
    }
    if (entry.Flags & EntryProgram) {
        return {DfaChoice::Program, entry.Target};
    }
    if (entry.Target == DeadTarget) {
        return {DfaChoice::Die, DeadTarget};
    }
    if (at == first + EntrySize && (entry.Flags & EntryDefault) && entry.Target == state &&
        DfaSettlesOn(first, separatorClass)) {
        return {DfaChoice::Settle, state};
    }
    return {DfaChoice::Move, entry.Target};
}

class DfaMachine {
public:
    enum class Step { Moved, Settled, Died };
    enum class Shortcut { None, SkipString, SkipToSeparator };

    // separatorClass: the class the separator is fed as (class 1 itself, or the class of 0);
    // dense: the DFA's table, or null.
    DfaMachine(const DfaInfo &info, uint8_t separatorClass, const DfaDenseTable *dense = nullptr);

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

    // Feeds the symbols of one string as Feed does: next(symbolClass, position) gives each and is
    // false at the end of the string. Moved when the string ended. With a table, from a state it
    // has a row for, each step reads one cell.
    template <class Next> Step FeedString(Next next, uint8_t stringIndex)
    {
        const uint32_t row = dense_ != nullptr ? dense_->Row(state_) : DfaDenseTable::NoRow;
        return row != DfaDenseTable::NoRow ? FeedRows(next, stringIndex, row)
                                           : FeedEntries(next, stringIndex);
    }

private:
    // FeedString from the table's rows, while the states have one: a step that moves reads one
    // cell, which gives the next row.
    template <class Next> Step FeedRows(Next &next, uint8_t stringIndex, uint32_t row)
    {
        const DfaDenseTable &dense = *dense_;
        const uint32_t *const cells = dense.Cells;
        uint8_t symbolClass;
        int32_t position;
        while (next(symbolClass, position)) {
            const uint32_t cell = cells[row + dense.ColumnOf[symbolClass]];
            if (cell >> 30 == DfaDenseTable::Moved) {
                row = cell;
                continue;
            }
            switch (cell >> 30) {
            case DfaDenseTable::Program:
                state_ = ProgramTarget(uint16_t(cell), stringIndex, position);
                if (state_ == DfaFormat::DeadTarget) {
                    return Step::Died;
                }
                row = dense.Row(state_);
                if (row == DfaDenseTable::NoRow) {
                    return FeedEntries(next, stringIndex);
                }
                continue;
            case DfaDenseTable::Settled:
                state_ = dense.State(row);
                return Step::Settled;
            default:
                state_ = DfaFormat::DeadTarget;
                return Step::Died;
            }
        }
        state_ = dense.State(row);
        return Step::Moved;
    }

    // FeedString from the entry lists, the state and the tables held in registers between the
    // symbols. A state that looped on a class without a program loops on it again, so a run of
    // such symbols (the letters of a name under a loop over a range) reads no table.
    template <class Next> Step FeedEntries(Next &next, uint8_t stringIndex)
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

public:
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
        const DfaChoice choice = DfaChoose(DfaFirstEntry(transitions, stateIndex, state), state, symbolClass,
                                           defaultsMatch, separatorClass_);
        plain = choice.Kind != DfaChoice::Program;
        return Take(choice, state, stringIndex, position);
    }
    // Takes a chosen step from state, which it updates.
    Step Take(DfaChoice choice, uint16_t &state, uint8_t stringIndex, int32_t position)
    {
        switch (choice.Kind) {
        case DfaChoice::Move:
            state = choice.Target;
            return Step::Moved;
        case DfaChoice::Program:
            state = ProgramTarget(choice.Target, stringIndex, position);
            return state == DfaFormat::DeadTarget ? Step::Died : Step::Moved;
        case DfaChoice::Settle:
            return Step::Settled;
        case DfaChoice::Die:
            break;
        }
        state = DfaFormat::DeadTarget;
        return Step::Died;
    }
    // The state the program of a transition moves to: DeadTarget when it fails.
    uint16_t ProgramTarget(uint16_t index, uint8_t stringIndex, int32_t position);
    bool RunProgram(uint32_t index, uint8_t stringIndex, int32_t position, uint64_t &word);

    const DfaInfo &info_;
    uint8_t separatorClass_;
    const DfaDenseTable *dense_;
    uint16_t state_ = 0;
    DfaCapture slots_[DfaFormat::MaxMemoryBanks];
};
