/*
 * Holds the parts of a run that go beyond reading a transition: memory programs that write capture
 * slots and build a 64-bit word, the start shortcut, and acceptance. The stepping code in the
 * class calls in here when a transition carries a program, and takes the low 16 bits of the word
 * as the next state. Slots gather positions over the whole run, and Accept copies bank 0 out at
 * the end. A failing program leads to DeadTarget or to a refused match, never to an error status.
 */
#include "DfaMachine.h"

#include <algorithm>

#include "Trace.h"

using namespace DfaFormat;

static constexpr DfaCapture UnsetCapture = {0, 0, 0, -1, -1};

DfaMachine::DfaMachine(const DfaInfo &info, uint8_t separatorClass, const DfaDenseTable *dense)
    : info_(info), separatorClass_(separatorClass), dense_(dense)
{
    // Resets just the slots this DFA may name; MemoryBankCount must be at most MaxMemoryBanks or
    // this writes past the array.
    std::fill_n(slots_, info.MemoryBankCount, UnsetCapture);
}

// Executes instructions from index until OpEnd or a failure. The set-bits operations fill bits 16
// to 63 and OpEnd supplies the low 16. Slots written before a failure keep their new values.
bool DfaMachine::RunProgram(uint32_t index, uint8_t stringIndex, int32_t position, uint64_t &word)
{
    word = 0;
    if (info_.Instructions == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Dfa names memory program %u but has no memory instructions",
                 index);
        return false;
    }
    const uint32_t captures = info_.CaptureCount;
    const uint32_t banks = info_.BanksPerCapture;
    for (uint32_t i = index;; i++) {
        const uint8_t *instruction = info_.Instructions + InstructionSize * size_t(i);
        const uint8_t operation = instruction[0];
        const uint8_t a = instruction[1];
        const uint8_t b = instruction[2];
        // Little-endian operand: a = 0x34 and b = 0x12 give 0x1234.
        const uint16_t operand = uint16_t(a | b << 8);
        // Validation proves these operands; the checks keep an unvalidated DFA from writing
        // outside the slots.
        const bool slotFits = a < banks && b >= 1 && b <= captures;
        switch (operation) {
        case OpCopyBank:
            if (a >= banks || b >= banks) {
                break;
            }
            // Both operands are banks counted from 0, a the source and b the destination. With 3
            // captures, a = 2 and b = 0 copy slots 6 to 8 over slots 0 to 2.
            std::copy_n(slots_ + a * captures, captures, slots_ + b * captures);
            continue;
        case OpCaptureStart:
            if (!slotFits) {
                break;
            }
            // Capture numbers count from 1, banks from 0: with 3 captures, a = 1 and b = 2 select
            // slot 1 * 3 + 2 - 1 = 4.
            slots_[a * captures + b - 1].StartString = stringIndex;
            slots_[a * captures + b - 1].Start = position;
            continue;
        case OpCaptureEnd:
            if (!slotFits) {
                break;
            }
            slots_[a * captures + b - 1].EndString = stringIndex;
            slots_[a * captures + b - 1].End = position;
            continue;
        case OpEnd:
            word |= operand;
            return true;
        case OpSetBits16:
        case OpSetBits32:
        case OpSetBits48: {
            // Needs the three opcodes to be consecutive: OpSetBits48, two above OpSetBits16, then
            // shifts by 48. Clearing the field first lets a later instruction replace an earlier
            // value.
            const unsigned shift = 16 * (operation - OpSetBits16 + 1);
            word = (word & ~(uint64_t(0xFFFF) << shift)) | uint64_t(operand) << shift;
            continue;
        }
        default:
            QV_TRACE(TRACE_ERROR, FAC_SHARED, "Unknown instruction. memInstructions[%u].Operation == %u", i,
                     unsigned(operation));
            return false;
        }
        // Reached through the breaks of the operand checks; completed instructions continue the
        // loop or return.
        QV_TRACE(TRACE_ERROR, FAC_SHARED,
                 "Memory instruction operand out of range. memInstructions[%u] == %u %u %u", i,
                 unsigned(operation), unsigned(a), unsigned(b));
        return false;
    }
}

uint16_t DfaMachine::ProgramTarget(uint16_t index, uint8_t stringIndex, int32_t position)
{
    // The upper 48 bits are dropped here, as they count only in an accepting program. An OpEnd
    // operand equal to DeadTarget ends the run just as a failure does.
    uint64_t word;
    return RunProgram(index, stringIndex, position, word) ? uint16_t(word) : DeadTarget;
}

bool DfaMachine::RunInitialProgram(uint8_t stringIndex, int32_t position)
{
    uint64_t word;
    // Program 0 matters for its slot writes; its word is discarded.
    if (!RunProgram(0, stringIndex, position, word)) {
        state_ = DeadTarget;
        return false;
    }
    state_ = 0;
    return true;
}

DfaMachine::Shortcut DfaMachine::TryShortcut()
{
    if (Dead()) {
        return Shortcut::None;
    }
    const uint8_t *first = DfaFirstEntry(info_, state_);
    DfaEntry head = DfaReadEntry(first);
    // With EntryLast on the head there is no second entry, and the read below would leave the
    // list.
    if (head.Flags & (EntryLast | EntryProgram)) {
        return Shortcut::None;
    }
    DfaEntry loop = DfaReadEntry(first + EntrySize);
    // The second entry must be a default that returns to this state without a program, so no
    // symbol can change state or slots.
    if ((loop.Flags & (EntryDefault | EntryProgram | EntryAccept)) != EntryDefault || loop.Target != state_) {
        return Shortcut::None;
    }
    if (head.Flags & EntryAccept) {
        return Shortcut::SkipString;
    }
    if (head.Flags == 0 && head.Class == SeparatorClass && separatorClass_ == SeparatorClass) {
        // The separator's transition is taken here already, so the caller must not feed that
        // separator again.
        state_ = head.Target;
        return Shortcut::SkipToSeparator;
    }
    return Shortcut::None;
}

bool DfaMachine::Accept(uint8_t stringIndex, int32_t position, ULONGLONG *result, DfaCapture *captures,
                        ULONG captureBytes)
{
    *result = DeadStateWord;
    // Null captures give zero records, which turns both the fill and the final copy into no-ops.
    const uint32_t records = captures ? captureBytes / sizeof(DfaCapture) : 0;
    std::fill_n(captures, records, UnsetCapture);
    if (Dead()) {
        return false;
    }
    DfaEntry head = DfaReadEntry(DfaFirstEntry(info_, state_));
    if ((head.Flags & EntryAccept) == 0) {
        return false;
    }
    if (head.Flags & EntryProgram) {
        uint64_t word;
        if (!RunProgram(head.Target, stringIndex, position, word)) {
            return false;
        }
        *result = word;
    } else {
        *result = head.Target;
    }
    // Bank 0 starts at slot 0. Surplus caller records stay unset, and a short buffer receives the
    // first captures.
    std::copy_n(slots_, std::min<uint32_t>(records, info_.CaptureCount), captures);
    return true;
}
