// Validation of a DFA before it is matched. Besides the header checks, every table a run can
// read is bounded against the memory that holds the DFA: DFAs arrive from the cloud, and the
// run itself trusts what validation proved.
#include <bit>

#include "Dfa.h"
#include "DfaClassify.h"
#include "DfaMachine.h"
#include "Trace.h"

using namespace DfaFormat;

namespace {

bool Fits(uint64_t offset, uint64_t length, uint64_t size)
{
    return offset <= size && length <= size - offset;
}

STATUS RefuseRange(const char *what, uint64_t offset, uint64_t size)
{
    QV_TRACE(TRACE_ERROR, FAC_SHARED, "Dfa %s at offset %llu runs past the end of the %llu-byte blob", what,
             static_cast<unsigned long long>(offset), static_cast<unsigned long long>(size));
    return STATUS_QV_UNSUPPORTED_CONTENT;
}

bool KnownKind(DfaInputKind kind)
{
    return kind == DfaStepInputUtf16 || kind == DfaStepInputUnicode || kind == DfaStepInputBinary;
}

// Walks every state a run can reach from state 0 (through transition targets and the next
// states of transition programs) and checks its index, entry list and programs.
class TableChecker {
public:
    TableChecker(const DfaInfo &info, uint64_t size, DfaInputKind kind)
        : info_(info), size_(size), kind_(kind)
    {}

    STATUS Check()
    {
        STATUS status = CheckRangeTree();
        if (QV_SUCCESS(status) && (info_.Flags & FlagInitialProgram) && info_.Instructions) {
            status = CheckProgram(0, ProgramUse::Initial);
        }
        Reach(0);
        uint16_t state;
        while (QV_SUCCESS(status) && NextPending(state)) {
            done_[state / 64] |= uint64_t(1) << (state % 64);
            status = CheckState(state);
        }
        return status;
    }

private:
    enum class ProgramUse { Initial, Transition, EndOfInput };
    static constexpr size_t StateWords = 65536 / 64;

    uint64_t Offset(const uint8_t *table) const { return uint64_t(table - info_.Base); }

    template <DfaInputKind Kind> STATUS CheckNodes()
    {
        constexpr size_t nodeSize = DfaKindTraits<Kind>::NodeSize;
        constexpr uint64_t symbolEnd = uint64_t(DfaKindTraits<Kind>::MaxSymbol) + 1;
        const uint64_t tree = Offset(info_.RangeTree);
        if (!Fits(tree, uint64_t(info_.RangeNodeCount) * nodeSize, size_)) {
            return RefuseRange("range tree", tree, size_);
        }
        const uint64_t classes = Offset(info_.ClassTable);
        for (uint32_t i = 0; i < info_.RangeNodeCount; i++) {
            DfaRangeNode node = DfaReadRangeNode<Kind>(info_.RangeTree + size_t(i) * nodeSize);
            const uint64_t end = (node.High == 0 || node.High > symbolEnd) ? symbolEnd : node.High;
            if (node.Low >= end || (node.Value & DirectClassMarker) == DirectClassMarker) {
                continue;
            }
            // The last symbol the node covers reads ClassTable[Value + (end - 1 - Low)].
            if (!Fits(classes, node.Value + (end - node.Low), size_)) {
                return RefuseRange("class table", classes + node.Value, size_);
            }
        }
        return STATUS_SUCCESS;
    }

    STATUS CheckRangeTree()
    {
        switch (kind_) {
        case DfaStepInputUnicode:
            return CheckNodes<DfaStepInputUnicode>();
        case DfaStepInputBinary:
            return CheckNodes<DfaStepInputBinary>();
        default:
            return CheckNodes<DfaStepInputUtf16>();
        }
    }

    STATUS CheckState(uint16_t state)
    {
        uint64_t first = state;
        if (info_.StateIndex) {
            const uint64_t at = Offset(info_.StateIndex) + 4 * uint64_t(state);
            if (!Fits(at, 4, size_)) {
                return RefuseRange("state index table", at, size_);
            }
            first = Load32(info_.Base + at);
        }
        for (uint64_t k = 0, at = Offset(info_.Transitions) + EntrySize * first;; k++, at += EntrySize) {
            if (!Fits(at, EntrySize, size_)) {
                return RefuseRange("transition list", at, size_);
            }
            DfaEntry entry = DfaReadEntry(info_.Base + at);
            STATUS status = STATUS_SUCCESS;
            if (entry.Flags & EntryAccept) {
                // Only a state's first entry decides acceptance; later accept entries are never read.
                if (k == 0 && (entry.Flags & EntryProgram)) {
                    status = CheckProgram(entry.Target, ProgramUse::EndOfInput);
                }
            } else if (entry.Flags & EntryProgram) {
                status = CheckProgram(entry.Target, ProgramUse::Transition);
            } else if (entry.Target != DeadTarget) {
                Reach(entry.Target);
            }
            if (QV_FAILED(status) || (entry.Flags & EntryLast)) {
                return status;
            }
        }
    }

    STATUS RefuseOperands(uint64_t index, uint8_t operation, uint8_t a, uint8_t b)
    {
        QV_TRACE(TRACE_ERROR, FAC_SHARED,
                 "Dfa memory instruction %llu has operands out of range: operation %u A %u B %u (banks %u, "
                 "captures %u)",
                 static_cast<unsigned long long>(index), unsigned(operation), unsigned(a), unsigned(b),
                 unsigned(info_.BanksPerCapture), unsigned(info_.CaptureCount));
        return STATUS_QV_UNSUPPORTED_CONTENT;
    }

    STATUS CheckProgram(uint32_t index, ProgramUse use)
    {
        if (info_.Instructions == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_SHARED, "Dfa names memory program %u but has no memory instructions",
                     index);
            return STATUS_QV_UNSUPPORTED_CONTENT;
        }
        const uint64_t start = Offset(info_.Instructions);
        for (uint64_t i = index;; i++) {
            const uint64_t at = start + InstructionSize * i;
            if (!Fits(at, InstructionSize, size_)) {
                return RefuseRange("memory program", at, size_);
            }
            const uint8_t operation = info_.Base[at];
            const uint8_t a = info_.Base[at + 1];
            const uint8_t b = info_.Base[at + 2];
            switch (operation) {
            case OpCopyBank:
                if (a >= info_.BanksPerCapture || b >= info_.BanksPerCapture) {
                    return RefuseOperands(i, operation, a, b);
                }
                break;
            case OpCaptureStart:
            case OpCaptureEnd:
                if (a >= info_.BanksPerCapture || b < 1 || b > info_.CaptureCount) {
                    return RefuseOperands(i, operation, a, b);
                }
                break;
            case OpEnd:
                if (use == ProgramUse::Transition && uint16_t(a | b << 8) != DeadTarget) {
                    Reach(uint16_t(a | b << 8));
                }
                return STATUS_SUCCESS;
            case OpSetBits16:
            case OpSetBits32:
            case OpSetBits48:
                break;
            default:
                // A run that meets this instruction stops here and dies; nothing beyond is read.
                return STATUS_SUCCESS;
            }
        }
    }

    void Reach(uint16_t state)
    {
        uint64_t bit = uint64_t(1) << (state % 64);
        if ((reached_[state / 64] & bit) == 0) {
            reached_[state / 64] |= bit;
            cursor_ = std::min<uint32_t>(cursor_, state / 64);
        }
    }

    bool NextPending(uint16_t &state)
    {
        for (; cursor_ < StateWords; cursor_++) {
            uint64_t pending = reached_[cursor_] & ~done_[cursor_];
            if (pending) {
                state = uint16_t(cursor_ * 64 + std::countr_zero(pending));
                return true;
            }
        }
        return false;
    }

    const DfaInfo &info_;
    const uint64_t size_;
    const DfaInputKind kind_;
    uint64_t reached_[StateWords] = {};
    uint64_t done_[StateWords] = {};
    uint32_t cursor_ = 0;
};

STATUS ValidateMulti(const uint8_t *base, uint64_t size, ULONG minimumCaptures, ULONG maximumCaptures)
{
    const uint16_t version = Load16(base + OffVersion);
    const uint8_t flags = base[OffFlags];
    if (version < MultiVersion) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Dfa->Version (%u) isn't %u, and flags indicate multi (0x%x).",
                 unsigned(version), unsigned(MultiVersion), unsigned(flags));
        return STATUS_QV_UNSUPPORTED_CONTENT;
    }
    const bool gates = (flags & FlagGates) != 0;
    const uint64_t countsSize = gates ? 8 : 4;
    if (!Fits(OffMultiCounts, countsSize, size)) {
        return RefuseRange("multi header", 0, size);
    }
    const uint64_t gateCount = gates ? Load32(base + OffMultiCounts) : 0;
    const uint64_t memberCount = Load32(base + OffMultiCounts + countsSize - 4);
    if (!gates && memberCount == 0) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Multi Dfa without gates has no members");
        return STATUS_QV_UNSUPPORTED_CONTENT;
    }
    const uint64_t offsets = OffMultiCounts + countsSize;
    if (!Fits(offsets, 4 * (gateCount + memberCount), size)) {
        return RefuseRange("multi offset list", offsets, size);
    }
    const DfaInputKind kind = DfaInputKind(flags & InputKindMask);
    for (uint64_t i = 0; i < gateCount + memberCount; i++) {
        const uint32_t offset = Load32(base + offsets + 4 * i);
        const uint8_t *entry;
        STATUS status = DfaTableAddress(base, offset, &entry);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_SHARED, "Multi Dfa entry %llu lies before its header",
                     static_cast<unsigned long long>(i));
            return status;
        }
        if (offset >= size) {
            return RefuseRange("multi entry", offset, size);
        }
        status = DfaValidateConfigInternal(reinterpret_cast<const DfaHeader *>(entry), size - offset,
                                           minimumCaptures, maximumCaptures, kind);
        if (QV_FAILED(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

} // namespace

STATUS DfaValidateConfigInternal(const DfaHeader *dfa, size_t dfaSize, ULONG minimumCaptures,
                                 ULONG maximumCaptures, DfaInputKind inputKind)
{
    const uint8_t *base = reinterpret_cast<const uint8_t *>(dfa);
    if (base == nullptr || dfaSize < HeaderPrefixSize) {
        return RefuseRange("header", 0, dfaSize);
    }
    const uint16_t version = Load16(base + OffVersion);
    const uint8_t flags = base[OffFlags];
    if (version < MinVersion || version > MaxVersion) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Compiled version unknown: %u", unsigned(version));
        return STATUS_QV_INVALID_CONTENT;
    }
    if (flags & FlagMulti) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Flags (0x%x) indicate Multi, which is invalid here.",
                 unsigned(flags));
        return STATUS_QV_INVALID_CONTENT;
    }
    if (dfaSize < (version == MinVersion ? HeaderSizeV2 : HeaderSize)) {
        return RefuseRange("header", 0, dfaSize);
    }
    const unsigned captures = base[OffCaptureCount];
    const unsigned banks = captures * base[OffBanksPerCapture];
    if (captures > MaxCaptures) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Compiled CaptureCount (%u) larger than max allowed (%u)", captures,
                 unsigned(MaxCaptures));
        return STATUS_QV_INVALID_CONTENT;
    }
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
    STATUS status = DfaExtractData(dfa, &info);
    if (QV_FAILED(status)) {
        return status;
    }
    return TableChecker(info, dfaSize, inputKind).Check();
}

STATUS DfaValidateConfig(const DfaHeader *dfa, size_t dfaSize, ULONG minimumCaptures, ULONG maximumCaptures)
{
    const uint8_t *base = reinterpret_cast<const uint8_t *>(dfa);
    if (base == nullptr || dfaSize < HeaderPrefixSize) {
        return RefuseRange("header", 0, dfaSize);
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
        return DfaValidateConfigInternal(dfa, dfaSize, minimumCaptures, maximumCaptures,
                                         DfaInputKind(flags & InputKindMask));
    }
    return ValidateMulti(base, dfaSize, minimumCaptures, maximumCaptures);
}
