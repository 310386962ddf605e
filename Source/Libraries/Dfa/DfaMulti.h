// The multi header: gate DFAs that must let a string through, then member DFAs whose first
// match (or the union of all matches) is the result.
#pragma once

#include "DfaInfo.h"

struct DfaMultiInfo {
    const uint8_t *Base;
    uint16_t Version;
    uint32_t GateCount;
    uint32_t MemberCount;
    bool Combine;
    // GateCount + MemberCount u32 offsets from Base, the gates first.
    const uint8_t *Offsets;
};

// Reads a multi header for a run: 0xE0000003 when the header is not a multi header of a version
// that can carry it.
STATUS DfaExtractMulti(const DfaHeader *dfa, DfaMultiInfo *multi);

// The DFA at position index of the offset list (gates first); 0xC0000095 for an address that wraps.
STATUS DfaMultiEntry(const DfaMultiInfo &multi, uint32_t index, const DfaHeader **dfa);
