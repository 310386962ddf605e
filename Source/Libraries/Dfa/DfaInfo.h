// The header fields and table addresses of one single DFA, read once at the start of every run
// (and of every validation) so the per-symbol work touches no header parsing.
#pragma once

#include <cstdint>

#include "Dfa.h"

struct DfaInfo {
    const uint8_t *Base;
    uint16_t Version;
    uint8_t Flags;
    uint8_t FlagsHigh;
    uint16_t RangeNodeCount;
    uint8_t CaptureCount;
    uint8_t BanksPerCapture;
    // CaptureCount x BanksPerCapture: the number of capture slots the programs may touch.
    uint32_t MemoryBankCount;
    const uint8_t *RangeTree;
    const uint8_t *ClassTable;
    // Null when the DFA has none: state numbers are then transition entry indexes.
    const uint8_t *StateIndex;
    const uint8_t *Transitions;
    // Null when the DFA has no memory instructions.
    const uint8_t *Instructions;
};

// Where the tables of a single DFA lie, as byte offsets from its header: what the header holds
// for its version and flags.
struct DfaTableOffsets {
    uint32_t RangeTree;
    uint32_t ClassTable;
    uint32_t Transitions;
    uint32_t StateIndex;   // meaningful only with HasStateIndex
    uint32_t Instructions; // 0: the DFA has no memory instructions
    bool HasStateIndex;
};
DfaTableOffsets DfaReadTableOffsets(const uint8_t *base);

// Reads the header of a single DFA. 0xE0000002 for an unknown version, 0xC0000095 for a table
// address that wraps, 0xE0000003 for capture or bank counts above the engine's limits.
STATUS DfaExtractData(const DfaHeader *dfa, DfaInfo *info);

// The address of a table at offset bytes from base, refusing offsets whose address wraps.
STATUS DfaTableAddress(const uint8_t *base, uint32_t offset, const uint8_t **table);
