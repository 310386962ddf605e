/*
 * Reads a compiled DFA's header into a DfaInfo, whose table pointers lead into the content itself,
 * so the content has to outlive it. DfaExtractData checks the version, has the offsets read in
 * that version's layout and turned into pointers, and then applies the capture and bank limits. No
 * content size is passed in, so the tables' extent has to be established beforehand.
 */
#include "DfaInfo.h"
#include "Trace.h"

using namespace DfaFormat;

// Unsigned addition wraps, so a sum below the base means the table would start past the end of the
// address space. In that case the output pointer is left unwritten.
STATUS DfaTableAddress(const uint8_t *base, uint32_t offset, const uint8_t **table)
{
    uintptr_t address = reinterpret_cast<uintptr_t>(base);
    if (address + offset < address) {
        return STATUS_INTEGER_OVERFLOW;
    }
    *table = base + offset;
    return STATUS_SUCCESS;
}

DfaTableOffsets DfaReadTableOffsets(const uint8_t *base)
{
    DfaTableOffsets offsets;
    offsets.RangeTree = Load32(base + OffRangeTree);
    offsets.ClassTable = Load32(base + OffClassTable);
    // Offset 16 holds the transitions in version 2 but the state index in later versions, which
    // moves transitions to 20 and instructions to 24.
    if (Load16(base + OffVersion) == MinVersion) {
        offsets.Transitions = Load32(base + OffV2Transitions);
        offsets.Instructions = Load32(base + OffV2Instructions);
        offsets.StateIndex = 0;
        offsets.HasStateIndex = false;
    } else {
        offsets.Transitions = Load32(base + OffTransitions);
        offsets.Instructions = Load32(base + OffInstructions);
        offsets.StateIndex = Load32(base + OffStateIndex);
        // The flag decides whether the state index offset is used, not the offset's value.
        offsets.HasStateIndex = (base[OffFlags] & FlagStateIndex) != 0;
    }
    return offsets;
}

static STATUS ExtractTables(const uint8_t *base, DfaInfo *info)
{
    const DfaTableOffsets offsets = DfaReadTableOffsets(base);
    STATUS status = DfaTableAddress(base, offsets.RangeTree, &info->RangeTree);
    if (QV_SUCCESS(status)) {
        status = DfaTableAddress(base, offsets.ClassTable, &info->ClassTable);
    }
    if (QV_SUCCESS(status)) {
        status = DfaTableAddress(base, offsets.Transitions, &info->Transitions);
    }
    // Cleared even after a failure, so null reliably means there is no such table.
    info->StateIndex = nullptr;
    if (QV_SUCCESS(status) && offsets.HasStateIndex) {
        status = DfaTableAddress(base, offsets.StateIndex, &info->StateIndex);
    }
    info->Instructions = nullptr;
    // Offset 0 would be the header itself, so it marks a DFA without instructions; ProgramEnd
    // tests for the resulting null.
    if (QV_SUCCESS(status) && offsets.Instructions != 0) {
        status = DfaTableAddress(base, offsets.Instructions, &info->Instructions);
    }
    return status;
}

// The info is filled step by step and is complete only when the call succeeds.
STATUS DfaExtractData(const DfaHeader *dfa, DfaInfo *info)
{
    const uint8_t *base = reinterpret_cast<const uint8_t *>(dfa);
    info->Base = base;
    info->Version = Load16(base + OffVersion);
    info->Flags = base[OffFlags];
    info->FlagsHigh = base[OffFlagsHigh];
    // Comes before the table offsets are read, because their layout depends on the version.
    if (info->Version < MinVersion || info->Version > MaxVersion) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Compiled version unknown: %hu", info->Version);
        return STATUS_QV_INVALID_CONTENT;
    }
    info->RangeNodeCount = Load16(base + OffRangeNodeCount);
    info->CaptureCount = base[OffCaptureCount];
    info->BanksPerCapture = base[OffBanksPerCapture];
    info->MemoryBankCount = uint32_t(info->CaptureCount) * info->BanksPerCapture;
    STATUS status = ExtractTables(base, info);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Failed extracting data from DfaHeader: 0x%p",
                 static_cast<const void *>(dfa));
        return status;
    }
    if (info->CaptureCount > MaxCaptures) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Expected max dfa captures: %d but found %hu", int(MaxCaptures),
                 static_cast<unsigned short>(info->CaptureCount));
        return STATUS_QV_UNSUPPORTED_CONTENT;
    }
    // Both limits are needed: 9 captures with 7 banks each make 63 and pass, while 9 with 8 make
    // 72 and fail.
    if (info->MemoryBankCount > MaxMemoryBanks) {
        QV_TRACE(
            TRACE_ERROR, FAC_SHARED,
            "Expected max memory banks: %d but found DfaInfo.MemoryBankCount: %hu DfaInfo.CaptureCount: %hu",
            int(MaxMemoryBanks), static_cast<unsigned short>(info->MemoryBankCount),
            static_cast<unsigned short>(info->CaptureCount));
        return STATUS_QV_UNSUPPORTED_CONTENT;
    }
    return STATUS_SUCCESS;
}
