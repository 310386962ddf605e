// Layout of a compiled DFA as it arrives in content: the single-DFA header, the multi header,
// range-tree nodes, transition entries and memory instructions. Every multi-byte field is
// little-endian and unaligned, so the engine reads them only through the Load helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace DfaFormat {

inline constexpr uint16_t MinVersion = 2;
inline constexpr uint16_t MaxVersion = 5;
// First version with a state index table and the multi header; first with gate DFAs.
inline constexpr uint16_t MultiVersion = 3;
inline constexpr uint16_t GateVersion = 4;

// Single-DFA header.
inline constexpr size_t OffVersion = 0;
inline constexpr size_t OffFlags = 2;
inline constexpr size_t OffFlagsHigh = 3;
inline constexpr size_t OffRangeNodeCount = 4;
inline constexpr size_t OffCaptureCount = 6;
inline constexpr size_t OffBanksPerCapture = 7;
inline constexpr size_t OffRangeTree = 8;
inline constexpr size_t OffClassTable = 12;
inline constexpr size_t OffV2Transitions = 16;
inline constexpr size_t OffV2Instructions = 20;
inline constexpr size_t OffStateIndex = 16;
inline constexpr size_t OffTransitions = 20;
inline constexpr size_t OffInstructions = 24;
inline constexpr size_t HeaderSizeV2 = 24;
inline constexpr size_t HeaderSize = 28;
// Version, Flags and FlagsHigh: what every header (single or multi) starts with.
inline constexpr size_t HeaderPrefixSize = 4;

// Multi header: after the prefix, MemberCount (no gates) or GateCount then MemberCount.
inline constexpr size_t OffMultiCounts = 4;

// Flags.
inline constexpr uint8_t FlagBackwards = 0x01;
inline constexpr uint8_t FlagInitialProgram = 0x02;
inline constexpr uint8_t FlagStateIndex = 0x04;
inline constexpr uint8_t FlagMulti = 0x08;
inline constexpr uint8_t FlagGates = 0x10;
inline constexpr uint8_t FlagSeparatorClass = 0x20;
inline constexpr uint8_t InputKindMask = 0xC0;
inline constexpr uint8_t InputUtf16 = 0x00;
inline constexpr uint8_t InputUnicode = 0x40;
inline constexpr uint8_t InputBinary = 0x80;

// FlagsHigh.
inline constexpr uint8_t FlagsHighReserved = 0x01;
inline constexpr uint8_t FlagsHighCombine = 0x02;

// Transition entries: {EntryFlags, Class, u16 Target}.
inline constexpr size_t EntrySize = 4;
inline constexpr uint8_t EntryLast = 0x01;
inline constexpr uint8_t EntryAccept = 0x02;
inline constexpr uint8_t EntryDefault = 0x04;
inline constexpr uint8_t EntryProgram = 0x08;
inline constexpr uint16_t DeadTarget = 0xFFFF;

// The class that stands for the separator when FlagSeparatorClass is set.
inline constexpr uint8_t SeparatorClass = 1;
// A node Value whose high byte is this gives the class directly in its low byte.
inline constexpr uint16_t DirectClassMarker = 0xFF00;

// Memory instructions: {Operation, A, B}; the u16 operand is A | B << 8.
inline constexpr size_t InstructionSize = 3;
enum Operation : uint8_t {
    OpCopyBank = 0,
    OpCaptureStart = 1,
    OpCaptureEnd = 2,
    OpEnd = 3,
    OpSetBits16 = 4,
    OpSetBits32 = 5,
    OpSetBits48 = 6,
};

inline constexpr uint32_t MaxCaptures = 9;
inline constexpr uint32_t MaxMemoryBanks = 64;

// The state word of a run that died.
inline constexpr uint64_t DeadStateWord = 0x0FFFFFFFFFFFFFFFull;

// Range-tree nodes: {u16 Low, u16 High, u16 Value} for UTF-16 units and bytes,
// {u32 Low, u32 High, u16 Value} for code points.
inline constexpr size_t NarrowNodeSize = 6;
inline constexpr size_t WideNodeSize = 10;

// The largest symbol each input kind can produce: a UTF-16 unit, a code point (also from
// four-byte UTF-8, whose F4 lead is limited to U+10FFFF), a byte.
inline constexpr uint32_t MaxUtf16Symbol = 0xFFFF;
inline constexpr uint32_t MaxUnicodeSymbol = 0x10FFFF;
inline constexpr uint32_t MaxBinarySymbol = 0xFF;

inline uint16_t Load16(const uint8_t *p)
{
    uint16_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

inline uint32_t Load32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

} // namespace DfaFormat
