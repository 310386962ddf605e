// The multi-filter's configuration block: a 4-byte header, then one 11-byte value entry per value,
// each naming where the value comes from and pointing to that source's record.
#pragma once

#include <cstdint>

#include "Dfa.h"
#include "UnalignedFields.h"

inline constexpr uint8_t MF_CONFIG_VERSION = 1;
inline constexpr uint8_t MF_MAX_VALUE_COUNT = 9;
inline constexpr uint8_t MF_FLAG_NEGATE = 0x1;
// One more than the highest operation number, 18.
inline constexpr uint8_t MF_OPERATION_COUNT = 19;

// These numbers are stored in the block's Operation byte, so changing one changes the meaning of
// existing blocks.
enum MfOperation : uint8_t {
    MF_OP_EXIST = 0,
    MF_OP_EQUAL = 1,
    MF_OP_BELOW = 2,
    MF_OP_ABOVE = 3,
    MF_OP_LENGTH_EQUAL = 4,
    MF_OP_LENGTH_BELOW = 5,
    MF_OP_LENGTH_ABOVE = 6,
    MF_OP_CONTAINS = 7,
    MF_OP_BEGINS_WITH = 8,
    MF_OP_ENDS_WITH = 9,
    MF_OP_CONTAINS_NO_CASE = 10,
    MF_OP_BEGINS_WITH_NO_CASE = 11,
    MF_OP_ENDS_WITH_NO_CASE = 12,
    MF_OP_EQUAL_NO_CASE = 13,
    MF_OP_IN_TIME_SPAN = 14,
    MF_OP_IN_TIME_SPAN_AFTER = 15,
    MF_OP_MASKED_EQUAL = 16,
    MF_OP_STRING_DFA = 17,
    MF_OP_BINARY_DFA = 18,
};

// Tells which record type an entry's Record points to; a channel DFA entry, for example, leads to
// an MfChannelDfaRecord.
enum MfSource : uint8_t {
    MF_SOURCE_SM_QUERY = 0,
    MF_SOURCE_FIELD = 1,
    MF_SOURCE_LITERAL = 2,
    MF_SOURCE_INLINE_DFA = 3,
    MF_SOURCE_CHANNEL_DFA = 4,
    MF_SOURCE_FIELD_AS_STRING = 5,
    MF_SOURCE_CM_QUERY = 6,
};

enum MfCmQueryType : uint8_t {
    MF_CM_EXISTS = 0,
    MF_CM_STATE = 1,
    MF_CM_ACCUMULATOR = 2,
    MF_CM_DATA = 3,
};

// FieldTypes the operations name.
inline constexpr uint16_t MF_TYPE_TIME = 1;
inline constexpr uint16_t MF_TYPE_U32 = 8;
inline constexpr uint16_t MF_TYPE_MASK = 18;
inline constexpr uint16_t MF_TYPE_BOOLEAN = 21;
inline constexpr uint16_t MF_TYPE_STATE = 29;
inline constexpr uint16_t MF_TYPE_SPAN = 39;
inline constexpr uint16_t MF_TYPE_TEXT = 0xA006;

#pragma pack(push, 1)
// Packed to 1 + 2 + 8 = 11 bytes. Record is typed as plain bytes because its real type depends on
// Source.
struct MfValueEntry {
    uint8_t Source;
    Le16 Type;
    ConfigPointer<uint8_t> Record;
};
struct MfConfig {
    uint8_t Version;
    uint8_t Flags;
    uint8_t Operation;
    uint8_t ValueCount;
    // Declared with one element, so sizeof(MfConfig) covers a single value; use MfConfigSize for
    // the real size.
    MfValueEntry Values[1]; // ValueCount of them
};
struct MfSmQueryRecord {
    Le16 QueryId;
    // A complete entry, so the key has a source and a record of its own.
    MfValueEntry Key;
};
struct MfFieldRecord {
    Le16 Length;
    Le16 FieldId;
};
struct MfLiteralRecord {
    Le16 Length;
    ConfigPointer<uint8_t> Data;
};
struct MfInlineDfaRecord {
    Le32 Size;
    ConfigPointer<DfaHeader> Dfa;
};
struct MfChannelDfaRecord {
    Le32 Channel;
    // Has the same form as an inline DFA's record.
    ConfigPointer<MfInlineDfaRecord> Default;
};
struct MfCmQueryRecord {
    uint8_t QueryType;
    Le64 ContainerId;
    Le16 IndexSpecification;
    Le16 Index; // the accumulator or data index
    Le16 Dimension;
    Le16 ParameterCount;
    // Points to ParameterCount entries, each with its own source, like the values of the block
    // itself.
    ConfigPointer<MfValueEntry> Parameters;
};
#pragma pack(pop)
// The structs are laid over the block's raw bytes, so any padding or changed field would shift all
// that follows; these checks stop the build instead.
static_assert(sizeof(MfValueEntry) == 11 && offsetof(MfConfig, Values) == 4);
static_assert(sizeof(MfSmQueryRecord) == 13 && sizeof(MfFieldRecord) == 4 && sizeof(MfLiteralRecord) == 10);
static_assert(sizeof(MfInlineDfaRecord) == 12 && sizeof(MfChannelDfaRecord) == 12 &&
              sizeof(MfCmQueryRecord) == 25);

// The block's size for that many values.
constexpr size_t MfConfigSize(uint32_t valueCount)
{
    // Two values take 4 + 2 * 11 = 26 bytes, and the maximum of nine takes 103.
    return offsetof(MfConfig, Values) + sizeof(MfValueEntry) * valueCount;
}

// Byte buffers: flag 0x4000 or the 16-byte type.
constexpr bool MfIsBuffer(uint16_t type)
{
    // 0x8029 doesn't have the 0x4000 bit, so it must be named separately.
    return (type & 0x4000) != 0 || type == 0x8029;
}
constexpr bool MfIsText(uint16_t type)
{
    // MF_TYPE_TEXT, 0xA006, has this bit and not 0x4000, so it counts as text and not as a buffer.
    return (type & 0x2000) != 0;
}
