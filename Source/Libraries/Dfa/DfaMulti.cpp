/*
 * Turns a multi header into counts and an offset list, then resolves positions in that list to DFA
 * addresses. DfaMultiEntry relies on the Base and Offsets that a successful DfaExtractMulti
 * stored. The headers of the listed DFAs are not examined here; that is left to whoever runs them.
 */
#include "DfaMulti.h"

#include "Trace.h"

using namespace DfaFormat;

STATUS DfaExtractMulti(const DfaHeader *dfa, DfaMultiInfo *multi)
{
    const uint8_t *base = reinterpret_cast<const uint8_t *>(dfa);
    const uint16_t version = Load16(base + OffVersion);
    const uint8_t flags = base[OffFlags];
    if (version < MultiVersion || version > MaxVersion || (flags & FlagMulti) == 0) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Invalid Dfa header Dfa version: %hd Flags: 0x%hx", short(version),
                 static_cast<unsigned short>(flags));
        return STATUS_QV_UNSUPPORTED_CONTENT;
    }
    multi->Base = base;
    multi->Version = version;
    multi->Combine = (base[OffFlagsHigh] & FlagsHighCombine) != 0;
    // The gate flag changes the layout: two u32 counts put the offsets 8 bytes after
    // OffMultiCounts, a single count puts them 4 bytes after it.
    if (flags & FlagGates) {
        if (version < GateVersion) {
            QV_TRACE(TRACE_ERROR, FAC_SHARED, "Expected at least version 4 but found Dfa version: %hd",
                     short(version));
            return STATUS_QV_UNSUPPORTED_CONTENT;
        }
        multi->GateCount = Load32(base + OffMultiCounts);
        multi->MemberCount = Load32(base + OffMultiCounts + 4);
        multi->Offsets = base + OffMultiCounts + 8;
    } else {
        multi->GateCount = 0;
        multi->MemberCount = Load32(base + OffMultiCounts);
        multi->Offsets = base + OffMultiCounts + 4;
    }
    return STATUS_SUCCESS;
}

STATUS DfaMultiEntry(const DfaMultiInfo &multi, uint32_t index, const DfaHeader **dfa)
{
    const uint8_t *entry;
    // The index is not compared with the counts, so callers must keep it below GateCount +
    // MemberCount.
    STATUS status = DfaTableAddress(multi.Base, Load32(multi.Offsets + 4 * size_t(index)), &entry);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Multi Dfa entry %u lies before its header", index);
        return status;
    }
    *dfa = reinterpret_cast<const DfaHeader *>(entry);
    return STATUS_SUCCESS;
}
