// Validation of a DFA before it is matched. Besides the header checks, every table a run can
// read is bounded against the memory that holds the DFA: DFAs arrive from the cloud, and the
// run itself trusts what validation proved.
//
// The walks are linear in the size of the blob however its parts are shared: scratch marks, one
// per blob byte, note the entry lists and programs a DFA's walk has already covered (cleared
// after each single DFA by the 64-byte chunks it touched), and the single DFAs proved or refused
// for each input kind, so members and entries that name one DFA many times cost one walk.
#include <algorithm>
#include <cstring>

#include "Dfa.h"
#include "DfaClassify.h"
#include "DfaMachine.h"
#include "Pool.h"
#include "Trace.h"

using namespace DfaFormat;

namespace {

// Allocation and both frees must pass this same tag, so it is named once here.
constexpr uint32_t POOL_TAG_DFA_VALIDATION = PoolTag("DfaV");

// The walk marks of one single DFA.
constexpr uint16_t MarkLaterEntry = 0x01; // walked as a later entry of a list
constexpr uint16_t MarkFirstEntry = 0x02; // a state's first entry, queued or walked
constexpr uint16_t MarkChecked = 0x04;    // instruction operands checked
constexpr uint16_t MarkFollowed = 0x08;   // instruction walked as a transition program
// The bits ClearWalkMarks removes after each single DFA. The bits above them hold the verdicts of
// ProvedMark and RefusedMark, which must outlast the walk; a new walk mark has to be added to this
// mask or it would leak into the next DFA's walk.
constexpr uint16_t WalkMarks = 0x0F;

// Blob byte 130 lies in chunk 130 >> 6 = 2.
constexpr uint64_t ChunkShift = 6;
// The budget for all work done after one Initialize: a 1000-byte blob gets 16 * 1000 + 65536 =
// 81536 steps. The fixed part keeps small blobs from running short.
constexpr uint64_t StepsPerByte = 16;
constexpr uint64_t BaseSteps = 1 << 16;
// A state number is 16 bits wide, so one DFA cannot name more states than this; it caps the
// pending list.
constexpr uint64_t MaxStates = 1 << 16;

// The results of a single DFA's walk, for each input kind it is read with: its tables proved
// (0x10, 0x20, 0x40) or refused (0x80, 0x100, 0x200).
uint16_t ProvedMark(DfaInputKind kind)
{
    // The default stands for UTF-16 alone, because ValidateSingleAt turns away unknown kinds
    // before it asks for a mark.
    switch (kind) {
    case DfaStepInputUnicode:
        return 0x20;
    case DfaStepInputBinary:
        return 0x40;
    default:
        return 0x10;
    }
}
uint16_t RefusedMark(DfaInputKind kind)
{
    // The largest result, 0x40 << 3 = 0x200, does not fit a byte, which is why the marks are 16
    // bits wide. The shift also keeps the verdicts of the three kinds apart, so one DFA can be
    // proved for one kind and refused for another.
    return uint16_t(ProvedMark(kind) << 3);
}

STATUS RefuseRange(const char *what, uint64_t offset, uint64_t size)
{
    // Logging and returning the status together lets each caller refuse in a single return
    // statement. Both numbers are counted from the same start, which the caller chooses.
    QV_TRACE(TRACE_ERROR, FAC_SHARED, "Dfa %s at offset %llu runs past the end of the %llu-byte blob", what,
             static_cast<unsigned long long>(offset), static_cast<unsigned long long>(size));
    return STATUS_QV_UNSUPPORTED_CONTENT;
}

bool KnownKind(DfaInputKind kind)
{
    // The switches over the kind treat whatever they don't list as UTF-16, so this test has to
    // come before them.
    return kind == DfaStepInputUtf16 || kind == DfaStepInputUnicode || kind == DfaStepInputBinary;
}

} // namespace

// The walk of one single DFA's tables: every state a run can reach from state 0 (through
// transition targets and the next states of transition programs) with its index, entry list
// and programs. Positions are offsets in the blob; messages give them from the DFA's header.
class DfaBlobValidator::Walk {
public:
    // The initializer list already reads table offsets from the header, so the caller must have
    // checked that the whole header lies in the blob. The info is held by reference and must
    // outlive the walk.
    Walk(DfaBlobValidator &validator, uint64_t at, const DfaInfo &info, DfaInputKind kind)
        : v_(validator), at_(at), info_(info), tables_(DfaReadTableOffsets(validator.m_Blob + at)),
          kind_(kind)
    {}

    STATUS Run()
    {
        // The range tree comes first because it needs no marks. The initial program is checked for
        // its operands only: its end operand is not followed, and state 0 is queued separately
        // below.
        STATUS status = CheckRangeTree();
        // With the flag set but no instruction table the initial program is passed over, not
        // refused; CheckProgram would refuse it.
        if (QV_SUCCESS(status) && (info_.Flags & FlagInitialProgram) && tables_.Instructions != 0) {
            status = CheckProgram(0, ProgramUse::Initial);
        }
        if (QV_SUCCESS(status)) {
            status = Reach(0);
        }
        // Reach only queues lists and this loop takes them off, last in, first out. The call depth
        // therefore stays fixed however long a chain of states the DFA holds.
        while (QV_SUCCESS(status) && pending_ > 0) {
            status = WalkList(v_.m_Pending[--pending_]);
        }
        // This must run after a failure too. Marks left behind would make the next DFA's walk skip
        // entries and instructions it has not checked itself.
        v_.ClearWalkMarks();
        return status;
    }

private:
    enum class ProgramUse { Initial, Transition, EndOfInput };

    // The sum is formed in 64 bits, so a large 32-bit offset cannot wrap round to a position
    // inside the blob.
    uint64_t Table(uint32_t offset) const { return at_ + offset; }
    bool Fits(uint64_t position, uint64_t length) const
    {
        // The length is compared with what remains instead of being added to the position, so no
        // sum can overflow. The first test keeps the subtraction from going below zero. In a
        // 100-byte blob, position 96 with length 4 fits and position 97 does not.
        return position <= v_.m_Size && length <= v_.m_Size - position;
    }
    STATUS Refuse(const char *what, uint64_t position) const
    {
        // Positions passed here come from Table, so they are never below at_ and the subtraction
        // cannot wrap.
        return RefuseRange(what, position - at_, v_.m_Size - at_);
    }
    STATUS Spend(uint64_t steps) const
    {
        return v_.Spend(steps) ? STATUS_SUCCESS : STATUS_QV_UNSUPPORTED_CONTENT;
    }

    template <DfaInputKind Kind> STATUS CheckNodes()
    {
        constexpr size_t nodeSize = DfaKindTraits<Kind>::NodeSize;
        // One past the last symbol, computed in 64 bits so that adding 1 to the largest symbol
        // cannot wrap.
        constexpr uint64_t symbolEnd = uint64_t(DfaKindTraits<Kind>::MaxSymbol) + 1;
        const uint64_t tree = Table(tables_.RangeTree);
        const uint64_t classes = Table(tables_.ClassTable);
        // The key holds everything the node check depends on: both table positions, the node count
        // and the kind. Members of a multi DFA that share one tree then pay for it once, as long
        // as they follow each other, since just the last proved tree is remembered.
        const TreeKey key = {tree, classes, info_.RangeNodeCount, uint32_t(Kind)};
        if (!Fits(tree, uint64_t(info_.RangeNodeCount) * nodeSize)) {
            return Refuse("range tree", tree);
        }
        if (key == v_.m_ProvedTree) {
            return STATUS_SUCCESS;
        }
        // The whole node count is charged before the loop, so a tree beyond the budget is refused
        // without reading a node.
        if (!v_.Spend(info_.RangeNodeCount)) {
            return STATUS_QV_UNSUPPORTED_CONTENT;
        }
        for (uint32_t i = 0; i < info_.RangeNodeCount; i++) {
            DfaRangeNode node = DfaReadRangeNode<Kind>(v_.m_Blob + tree + size_t(i) * nodeSize);
            // High is exclusive. Zero, or a value past the symbol range, means the node runs to
            // the end of the symbols. Low 97 with High 123 gives end 123 and, with Value 0, needs
            // 123 - 97 = 26 bytes of class table.
            const uint64_t end = (node.High == 0 || node.High > symbolEnd) ? symbolEnd : node.High;
            // An empty range covers no symbol, and a node with all the marker bits set is not
            // looked up in the class table, so neither needs a bound.
            if (node.Low >= end || (node.Value & DirectClassMarker) == DirectClassMarker) {
                continue;
            }
            // The last symbol the node covers reads ClassTable[Value + (end - 1 - Low)].
            if (!Fits(classes, node.Value + (end - node.Low))) {
                return Refuse("class table", classes + node.Value);
            }
        }
        // The key is stored only after all nodes passed; a refused tree is never remembered as
        // proved.
        v_.m_ProvedTree = key;
        return STATUS_SUCCESS;
    }

    STATUS CheckRangeTree()
    {
        // Turns the run-time kind into the template argument that fixes node size and symbol
        // range.
        switch (kind_) {
        case DfaStepInputUnicode:
            return CheckNodes<DfaStepInputUnicode>();
        case DfaStepInputBinary:
            return CheckNodes<DfaStepInputBinary>();
        default:
            return CheckNodes<DfaStepInputUtf16>();
        }
    }

    // Queues the state's entry list unless it was queued before.
    STATUS Reach(uint16_t state)
    {
        // Charged on every call, even for a state already queued, so that many entries naming one
        // state still count against the budget.
        STATUS status = Spend(1);
        if (QV_FAILED(status)) {
            return status;
        }
        // Without an index table the state number is itself the entry number: state 5 starts at
        // entry 5. With one, state 5 reads its entry number from the four bytes at StateIndex +
        // 20.
        uint64_t first = state;
        if (tables_.HasStateIndex) {
            const uint64_t slot = Table(tables_.StateIndex) + 4 * uint64_t(state);
            if (!Fits(slot, 4)) {
                return Refuse("state index table", slot);
            }
            first = Load32(v_.m_Blob + slot);
        }
        const uint64_t list = Table(tables_.Transitions) + EntrySize * first;
        // Only the first entry is bounded here. WalkList relies on that for its first read and
        // bounds each later entry itself.
        if (!Fits(list, EntrySize)) {
            return Refuse("transition list", list);
        }
        if ((v_.m_Marks[list] & MarkFirstEntry) == 0) {
            v_.SetWalkMark(list, MarkFirstEntry);
            // No overflow check is needed. Within a walk a position is queued once, there are at
            // most 65536 states, and the lists of one DFA start a multiple of EntrySize apart, so
            // no more than size / EntrySize of them fit. Initialize sizes the array by the smaller
            // of these bounds.
            v_.m_Pending[pending_++] = list;
        }
        return STATUS_SUCCESS;
    }

    // What an entry that a run can take leads to: a state or a transition program.
    STATUS CheckMove(DfaEntry entry)
    {
        // Target means an instruction index when the program flag is set and a state otherwise, so
        // the flag must be tested before the value is compared with DeadTarget.
        if (entry.Flags & EntryProgram) {
            return CheckProgram(entry.Target, ProgramUse::Transition);
        }
        return entry.Target == DeadTarget ? STATUS_SUCCESS : Reach(entry.Target);
    }

    // A state's list from its first entry. The first entry also decides acceptance; later accept
    // entries are never read. A list that runs into entries walked before ends there: the rest
    // was walked (or is queued) already.
    STATUS WalkList(uint64_t first)
    {
        STATUS status = Spend(1);
        if (QV_FAILED(status)) {
            return status;
        }
        DfaEntry entry = DfaReadEntry(v_.m_Blob + first);
        // If an earlier list ran through this entry, its move and all that follows were covered
        // then. Its end-of-input program was not, because accept entries are skipped in a later
        // position; that is why the accept branch below runs regardless.
        const bool walkedBefore = (v_.m_Marks[first] & MarkLaterEntry) != 0;
        if (entry.Flags & EntryAccept) {
            if (entry.Flags & EntryProgram) {
                status = CheckProgram(entry.Target, ProgramUse::EndOfInput);
            }
        } else if (!walkedBefore) {
            status = CheckMove(entry);
        }
        if (QV_FAILED(status) || walkedBefore || (entry.Flags & EntryLast)) {
            return status;
        }
        // Each round marks a position not marked before. The loop ends at an entry flagged last,
        // at a marked entry, at the end of the blob or on failure, so a list without a last entry
        // cannot run on.
        for (uint64_t at = first + EntrySize;; at += EntrySize) {
            if (!Fits(at, EntrySize)) {
                return Refuse("transition list", at);
            }
            if (v_.m_Marks[at] & (MarkLaterEntry | MarkFirstEntry)) {
                return STATUS_SUCCESS;
            }
            v_.SetWalkMark(at, MarkLaterEntry);
            status = Spend(1);
            entry = DfaReadEntry(v_.m_Blob + at);
            if (QV_SUCCESS(status) && (entry.Flags & EntryAccept) == 0) {
                status = CheckMove(entry);
            }
            // An accept entry in a later position is not followed, but its last flag still ends
            // the list.
            if (QV_FAILED(status) || (entry.Flags & EntryLast)) {
                return status;
            }
        }
    }

    STATUS RefuseOperands(uint64_t index, uint8_t operation, uint8_t a, uint8_t b) const
    {
        QV_TRACE(TRACE_ERROR, FAC_SHARED,
                 "Dfa memory instruction %llu has operands out of range: operation %u A %u B %u (banks %u, "
                 "captures %u)",
                 static_cast<unsigned long long>(index), unsigned(operation), unsigned(a), unsigned(b),
                 unsigned(info_.BanksPerCapture), unsigned(info_.CaptureCount));
        return STATUS_QV_UNSUPPORTED_CONTENT;
    }

    // A program from its first instruction to its end. Operands are checked once per
    // instruction; a transition program's end state is reached once per instruction it passes,
    // so a walk stops at an instruction walked before in the same role.
    STATUS CheckProgram(uint32_t index, ProgramUse use)
    {
        // An instruction offset of 0 means there is no table. Without this refusal the index would
        // be applied to the DFA's own header.
        if (tables_.Instructions == 0) {
            QV_TRACE(TRACE_ERROR, FAC_SHARED, "Dfa names memory program %u but has no memory instructions",
                     index);
            return STATUS_QV_UNSUPPORTED_CONTENT;
        }
        // A transition walk must also reach the end state, so operands checked in another role are
        // not enough to stop it. If an end-of-input walk passed instruction 3, a transition
        // starting at 3 still walks on to its end. The other way round the walk stops, since a
        // transition walk sets both marks.
        const uint16_t mark = use == ProgramUse::Transition ? MarkFollowed : MarkChecked;
        // The index grows in 64 bits, so a start near the top of the 32-bit range runs out of the
        // blob instead of wrapping to instruction 0.
        for (uint64_t i = index;; i++) {
            const uint64_t at = Table(tables_.Instructions) + InstructionSize * i;
            if (!Fits(at, InstructionSize)) {
                return Refuse("memory program", at);
            }
            if (v_.m_Marks[at] & mark) {
                return STATUS_SUCCESS;
            }
            v_.SetWalkMark(at, mark | MarkChecked);
            if (!v_.Spend(1)) {
                return STATUS_QV_UNSUPPORTED_CONTENT;
            }
            const uint8_t operation = v_.m_Blob[at];
            const uint8_t a = v_.m_Blob[at + 1];
            const uint8_t b = v_.m_Blob[at + 2];
            switch (operation) {
            case OpCopyBank:
                // Banks count from 0: with two banks per capture the operands may be 0 and 1, and
                // with none every copy is refused.
                if (a >= info_.BanksPerCapture || b >= info_.BanksPerCapture) {
                    return RefuseOperands(i, operation, a, b);
                }
                break;
            case OpCaptureStart:
            case OpCaptureEnd:
                // Captures count from 1, unlike banks: with nine captures b may be 1 to 9, and 0
                // is refused.
                if (a >= info_.BanksPerCapture || b < 1 || b > info_.CaptureCount) {
                    return RefuseOperands(i, operation, a, b);
                }
                break;
            case OpEnd:
                // The end operand is a 16-bit value with a as its low byte: a = 0x05 and b = 0x01
                // name state 0x0105. In the other two roles it leads to no state, so it is left
                // unchecked.
                if (use == ProgramUse::Transition && uint16_t(a | b << 8) != DeadTarget) {
                    return Reach(uint16_t(a | b << 8));
                }
                return STATUS_SUCCESS;
            case OpSetBits16:
            case OpSetBits32:
            case OpSetBits48:
                // These take any operand bytes, so there is nothing to bound and the walk goes on
                // to the next instruction.
                break;
            default:
                // A run that meets this instruction stops here and dies; nothing beyond is read.
                return STATUS_SUCCESS;
            }
        }
    }

    DfaBlobValidator &v_;
    const uint64_t at_;
    const DfaInfo &info_;
    const DfaTableOffsets tables_;
    const DfaInputKind kind_;
    // How many slots of the validator's shared pending array are in use. The array is not cleared
    // between walks; slots below this count were written by this walk.
    uint64_t pending_ = 0;
};

DfaBlobValidator::~DfaBlobValidator()
{
    // The marks start the one block that also holds the chunk list, its bits and the pending
    // lists, so this single free releases them all.
    if (m_Marks != nullptr) {
        FreePool(m_Marks, POOL_TAG_DFA_VALIDATION);
    }
}

uint64_t DfaBlobValidator::WorkLimit(uint64_t size)
{
    return StepsPerByte * size + BaseSteps;
}

STATUS DfaBlobValidator::Initialize(const void *blob, size_t size)
{
    // One block: the marks, then the touched-chunk list and its bits, then the pending lists.
    const uint64_t chunks = (uint64_t(size) >> ChunkShift) + 1;
    // The array must hold every list a single walk can queue; Reach writes to it without a check.
    const uint64_t pending = std::min<uint64_t>(MaxStates, size / EntrySize + 1);
    // Rounded up to a multiple of 8 so that the 64-bit arrays behind the marks are aligned: 5 blob
    // bytes need 10 bytes of marks and take 16.
    const uint64_t marksBytes = (sizeof(uint16_t) * uint64_t(size) + 7) & ~uint64_t(7);
    const uint64_t bytes = marksBytes + 8 * chunks + 8 * (chunks / 64 + 1) + 8 * pending;
    // The new block is obtained before the old one is freed, so when this fails the validator
    // keeps its former blob, marks and budget.
    auto *block = static_cast<uint8_t *>(AllocatePool(PagedPool, bytes, POOL_TAG_DFA_VALIDATION));
    if (block == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Could not allocate %llu bytes to validate a %llu-byte Dfa blob",
                 static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(size));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (m_Marks != nullptr) {
        FreePool(m_Marks, POOL_TAG_DFA_VALIDATION);
    }
    // The pending lists at the end of the block stay uninitialized, since Reach writes a slot
    // before Run reads it.
    std::memset(block, 0, marksBytes + 8 * chunks + 8 * (chunks / 64 + 1));
    m_Blob = static_cast<const uint8_t *>(blob);
    m_Size = size;
    m_Marks = reinterpret_cast<uint16_t *>(block);
    m_Touched = reinterpret_cast<uint64_t *>(block + marksBytes);
    m_TouchedBits = m_Touched + chunks;
    m_TouchedCount = 0;
    m_Pending = m_TouchedBits + chunks / 64 + 1;
    // Later Validate and ValidateSingle calls draw on this one budget; only another Initialize
    // refills it.
    m_StepsLeft = WorkLimit(size);
    m_LimitLogged = false;
    // No tree can lie at this position, so the first tree is never taken for one already proved,
    // even when the validator is reused for another blob.
    m_ProvedTree = {UINT64_MAX, 0, 0, 0};
    return STATUS_SUCCESS;
}

bool DfaBlobValidator::Spend(uint64_t steps)
{
    if (steps <= m_StepsLeft) {
        m_StepsLeft -= steps;
        return true;
    }
    // Emptying the budget makes every later charge of one step or more fail as well, so a large
    // refused charge can't be followed by smaller ones that pass.
    m_StepsLeft = 0;
    // Logged once per Initialize, since further charges may fail after the first.
    if (!m_LimitLogged) {
        m_LimitLogged = true;
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Dfa validation needs more than %llu steps for a %llu-byte blob",
                 static_cast<unsigned long long>(WorkLimit(m_Size)), static_cast<unsigned long long>(m_Size));
    }
    return false;
}

// The position must lie in the blob. Only walk marks belong here, because a chunk is listed in
// order to be cleared again.
void DfaBlobValidator::SetWalkMark(uint64_t at, uint16_t mark)
{
    const uint64_t chunk = at >> ChunkShift;
    const uint64_t bit = uint64_t(1) << (chunk % 64);
    // The bit keeps a chunk from being listed twice, so the list never outgrows its one slot per
    // chunk. Position 130 gives chunk 2, which is bit 2 of word 0.
    if ((m_TouchedBits[chunk / 64] & bit) == 0) {
        m_TouchedBits[chunk / 64] |= bit;
        m_Touched[m_TouchedCount++] = chunk;
    }
    m_Marks[at] |= mark;
}

void DfaBlobValidator::ClearWalkMarks()
{
    for (uint64_t i = 0; i < m_TouchedCount; i++) {
        const uint64_t chunk = m_Touched[i];
        // The last chunk may be cut short: in a 100-byte blob chunk 1 covers bytes 64 to 99.
        const uint64_t end = std::min(m_Size, (chunk + 1) << ChunkShift);
        for (uint64_t at = chunk << ChunkShift; at < end; at++) {
            m_Marks[at] &= uint16_t(~WalkMarks);
        }
        // Dropping the whole word is right because each bit set in it belongs to a chunk that is
        // also in the list being cleared.
        m_TouchedBits[chunk / 64] = 0;
    }
    m_TouchedCount = 0;
}

STATUS DfaBlobValidator::ValidateSingleAt(uint64_t at, ULONG minimumCaptures, ULONG maximumCaptures,
                                          DfaInputKind inputKind)
{
    // The caller guarantees that the position is inside the blob; otherwise this would wrap to a
    // huge size and pass the checks below.
    const uint64_t size = m_Size - at;
    const uint8_t *base = m_Blob + at;
    // Version and flags sit in this prefix and decide how long the full header must be, so the
    // length is checked in two steps.
    if (size < HeaderPrefixSize) {
        return RefuseRange("header", 0, size);
    }
    const uint16_t version = Load16(base + OffVersion);
    const uint8_t flags = base[OffFlags];
    if (version < MinVersion || version > MaxVersion) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Compiled version unknown: %u", unsigned(version));
        return STATUS_QV_INVALID_CONTENT;
    }
    // This also stops nesting: a multi DFA named as a member of another arrives here and is
    // refused.
    if (flags & FlagMulti) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Flags (0x%x) indicate Multi, which is invalid here.",
                 unsigned(flags));
        return STATUS_QV_INVALID_CONTENT;
    }
    if (size < (version == MinVersion ? HeaderSizeV2 : HeaderSize)) {
        return RefuseRange("header", 0, size);
    }
    const unsigned captures = base[OffCaptureCount];
    const unsigned banks = captures * base[OffBanksPerCapture];
    if (captures > MaxCaptures) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Compiled CaptureCount (%u) larger than max allowed (%u)", captures,
                 unsigned(MaxCaptures));
        return STATUS_QV_INVALID_CONTENT;
    }
    // Both bounds are inclusive.
    if (captures < minimumCaptures || captures > maximumCaptures) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Compiled CaptureCount (%u) not in range [%u, %u]", captures,
                 unsigned(minimumCaptures), unsigned(maximumCaptures));
        return STATUS_QV_INVALID_CONTENT;
    }
    if (banks > MaxMemoryBanks) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Compiled MemoryBankCount (%u) larger than max allowed (%u)", banks,
                 unsigned(MaxMemoryBanks));
        return STATUS_QV_INVALID_CONTENT;
    }
    if (!KnownKind(inputKind)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Dfa input kind 0x%x is not one the engine reads",
                 unsigned(inputKind));
        return STATUS_QV_UNSUPPORTED_CONTENT;
    }
    DfaInfo info;
    STATUS status = DfaExtractData(reinterpret_cast<const DfaHeader *>(base), &info);
    // The header checks above are repeated on every call because the capture range may differ
    // between callers. Only the table walk, which doesn't depend on that range, is answered from
    // the marks.
    if (QV_FAILED(status) || (m_Marks[at] & ProvedMark(inputKind))) {
        return status;
    }
    if (m_Marks[at] & RefusedMark(inputKind)) {
        return STATUS_QV_UNSUPPORTED_CONTENT;
    }
    status = Walk(*this, at, info, inputKind).Run();
    // Written directly instead of through SetWalkMark, so the chunk is not listed on its account
    // and the verdict stays for later members naming this DFA with the same kind.
    m_Marks[at] |= QV_SUCCESS(status) ? ProvedMark(inputKind) : RefusedMark(inputKind);
    return status;
}

STATUS DfaBlobValidator::ValidateMultiAt(uint64_t at, ULONG minimumCaptures, ULONG maximumCaptures)
{
    const uint64_t size = m_Size - at;
    const uint8_t *base = m_Blob + at;
    // Version and flags are read without a size check because ValidateAt has already checked the
    // prefix.
    const uint16_t version = Load16(base + OffVersion);
    const uint8_t flags = base[OffFlags];
    if (version < MultiVersion) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Dfa->Version (%u) isn't %u, and flags indicate multi (0x%x).",
                 unsigned(version), unsigned(MultiVersion), unsigned(flags));
        return STATUS_QV_UNSUPPORTED_CONTENT;
    }
    const bool gates = (flags & FlagGates) != 0;
    // With gates the header holds two 32-bit counts, gates then members; without them, only the
    // member count.
    const uint64_t countsSize = gates ? 8 : 4;
    if (!(OffMultiCounts <= size && countsSize <= size - OffMultiCounts)) {
        return RefuseRange("multi header", 0, size);
    }
    const uint64_t gateCount = gates ? Load32(base + OffMultiCounts) : 0;
    // The member count is the last four bytes of the counts in both layouts: at +4 with gates and
    // at +0 without.
    const uint64_t memberCount = Load32(base + OffMultiCounts + countsSize - 4);
    if (!gates && memberCount == 0) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Multi Dfa without gates has no members");
        return STATUS_QV_UNSUPPORTED_CONTENT;
    }
    const uint64_t offsets = OffMultiCounts + countsSize;
    // Both counts are below 2^32 and are added in 64 bits, so four times their sum cannot wrap.
    if (!(offsets <= size && 4 * (gateCount + memberCount) <= size - offsets)) {
        return RefuseRange("multi offset list", offsets, size);
    }
    // The multi header's kind is applied to each entry, whatever the entry's own flags say.
    const DfaInputKind kind = DfaInputKind(flags & InputKindMask);
    // Gates and members form one offset list and get the same checks; the first failure refuses
    // the whole DFA.
    for (uint64_t i = 0; i < gateCount + memberCount; i++) {
        if (!Spend(1)) {
            return STATUS_QV_UNSUPPORTED_CONTENT;
        }
        const uint32_t offset = Load32(base + offsets + 4 * i);
        const uint8_t *entry;
        STATUS status = DfaTableAddress(base, offset, &entry);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_SHARED, "Multi Dfa entry %llu lies before its header",
                     static_cast<unsigned long long>(i));
            return status;
        }
        // An offset at or past the end has to stop here, because ValidateSingleAt subtracts the
        // position from the blob size.
        if (offset >= size) {
            return RefuseRange("multi entry", offset, size);
        }
        status = ValidateSingleAt(at + offset, minimumCaptures, maximumCaptures, kind);
        if (QV_FAILED(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

STATUS DfaBlobValidator::ValidateAt(uint64_t at, ULONG minimumCaptures, ULONG maximumCaptures)
{
    const uint64_t size = m_Size - at;
    const uint8_t *base = m_Blob + at;
    if (size < HeaderPrefixSize) {
        return RefuseRange("header", 0, size);
    }
    const uint16_t version = Load16(base + OffVersion);
    const uint8_t flags = base[OffFlags];
    const uint8_t flagsHigh = base[OffFlagsHigh];
    if (version > MultiVersion && (flagsHigh & FlagsHighReserved)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Unsupported flags present in Dfa header: 0x%x DfaVersion %u",
                 unsigned(flagsHigh), unsigned(version));
        return STATUS_QV_UNSUPPORTED_CONTENT;
    }
    if ((flags & FlagMulti) == 0) {
        return ValidateSingleAt(at, minimumCaptures, maximumCaptures, DfaInputKind(flags & InputKindMask));
    }
    return ValidateMultiAt(at, minimumCaptures, maximumCaptures);
}

// Where a DFA handed to the validator lies in its blob; false (logged) when it does not.
static bool DfaPosition(const uint8_t *blob, uint64_t size, const DfaHeader *dfa, uint64_t *at)
{
    const auto address = reinterpret_cast<uintptr_t>(dfa);
    const auto start = reinterpret_cast<uintptr_t>(blob);
    // The order matters: the distance is only computed once the address is known not to lie below
    // the blob, so it cannot wrap.
    if (blob == nullptr || dfa == nullptr || address < start || address - start >= size) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Dfa 0x%p does not lie in the %llu-byte blob at 0x%p",
                 static_cast<const void *>(dfa), static_cast<unsigned long long>(size),
                 static_cast<const void *>(blob));
        return false;
    }
    *at = address - start;
    return true;
}

// Takes single and multi DFAs and reads the input kind from the DFA's own flags. Initialize must
// have succeeded on the blob that holds it.
STATUS DfaBlobValidator::Validate(const DfaHeader *dfa, ULONG minimumCaptures, ULONG maximumCaptures)
{
    uint64_t at;
    if (!DfaPosition(m_Blob, m_Size, dfa, &at)) {
        return STATUS_INVALID_PARAMETER;
    }
    return ValidateAt(at, minimumCaptures, maximumCaptures);
}

// Here the caller names the input kind and the flags' own kind is not consulted. A multi DFA is
// refused.
STATUS DfaBlobValidator::ValidateSingle(const DfaHeader *dfa, ULONG minimumCaptures, ULONG maximumCaptures,
                                        DfaInputKind inputKind)
{
    uint64_t at;
    if (!DfaPosition(m_Blob, m_Size, dfa, &at)) {
        return STATUS_INVALID_PARAMETER;
    }
    return ValidateSingleAt(at, minimumCaptures, maximumCaptures, inputKind);
}

STATUS DfaValidateConfigInternal(const DfaHeader *dfa, size_t dfaSize, ULONG minimumCaptures,
                                 ULONG maximumCaptures, DfaInputKind inputKind)
{
    // Null and short input are refused before Initialize, so no memory is taken for them; both
    // give the unsupported-content status.
    if (dfa == nullptr || dfaSize < HeaderPrefixSize) {
        return RefuseRange("header", 0, dfaSize);
    }
    DfaBlobValidator validator;
    STATUS status = validator.Initialize(dfa, dfaSize);
    if (QV_SUCCESS(status)) {
        // The DFA is also the start of the blob, so its position is 0 and its tables may use all
        // of dfaSize.
        status = validator.ValidateSingle(dfa, minimumCaptures, maximumCaptures, inputKind);
    }
    return status;
}

STATUS DfaValidateConfig(const DfaHeader *dfa, size_t dfaSize, ULONG minimumCaptures, ULONG maximumCaptures)
{
    if (dfa == nullptr || dfaSize < HeaderPrefixSize) {
        return RefuseRange("header", 0, dfaSize);
    }
    DfaBlobValidator validator;
    STATUS status = validator.Initialize(dfa, dfaSize);
    if (QV_SUCCESS(status)) {
        status = validator.Validate(dfa, minimumCaptures, maximumCaptures);
    }
    return status;
}
