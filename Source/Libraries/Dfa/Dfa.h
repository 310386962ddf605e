// The DFA engine: runs compiled deterministic automata, delivered as content, over strings
// taken from events. A run always consumes the whole input (or stops once the outcome is
// settled); acceptance is decided by the state it ends in. Matching allocates nothing and takes
// no locks, so one DFA may be used by many threads at once.
//
// A DFA must pass DfaValidateConfig against the size of the memory that holds it before it is
// matched: validation bounds every table the run reads, and the run trusts it.
#pragma once

#include <cstddef>

#include "DfaFormat.h"
#include "RtlTypes.h"

// The compiled DFA as it lies in content; only ever handled through a pointer.
struct DfaHeader;

// One capture: the string index and position of its start and end; also the caller's output
// record. Unset captures read {0, 0, -1, -1}.
struct DfaCapture {
    UCHAR StartString;
    UCHAR EndString;
    USHORT Reserved;
    LONG Start;
    LONG End;
};
static_assert(sizeof(DfaCapture) == 12);

// The string records of the list entry points. Lengths are in bytes.
struct DfaLargeString {
    ULONG Length;
    ULONG Reserved;
    const WCHAR *Buffer;
};
struct DfaUtf8String {
    ULONG Length;
    ULONG Reserved;
    const char *Buffer;
};
struct DfaByteString {
    ULONG Length;
    ULONG Reserved;
    const UCHAR *Buffer;
};
static_assert(sizeof(DfaLargeString) == 16 && sizeof(DfaUtf8String) == 16 && sizeof(DfaByteString) == 16);

// How a run reads its input: UTF-16 code units, Unicode code points or bytes (Flags bits 6-7).
enum DfaInputKind : uint8_t {
    DfaStepInputUtf16 = DfaFormat::InputUtf16,
    DfaStepInputUnicode = DfaFormat::InputUnicode,
    DfaStepInputBinary = DfaFormat::InputBinary,
};

// Checks a DFA (single or multi) held in dfaSize bytes: header, capture and bank counts within
// [minimumCaptures, maximumCaptures], and every table, list, target and program operand that a
// run can reach lying inside those bytes. Returns 0, 0xE0000002, 0xE0000003 or 0xC0000095.
STATUS DfaValidateConfig(const DfaHeader *dfa, size_t dfaSize, ULONG minimumCaptures, ULONG maximumCaptures);

// The same checks for one single DFA, read with the given input kind (a multi DFA's members are
// read with the kind of the multi header).
STATUS DfaValidateConfigInternal(const DfaHeader *dfa, size_t dfaSize, ULONG minimumCaptures,
                                 ULONG maximumCaptures, DfaInputKind inputKind);

// 0 when the DFA's input kind is the one given, else 0xE0000003.
STATUS TestInputFlags(const DfaHeader *dfa, DfaInputKind inputKind);

// The entry points. Each fills matched (0 or 1) and result: the match value, or without a match
// 0 when the run died and the dead-state word when the input ended in a state that does not
// accept. Capture arrays are given with their length in bytes; bank 0 is copied out.
STATUS DfaFindMatchLargeString(ULONG lengthInBytes, const WCHAR *data, const DfaHeader *dfa, UCHAR *matched,
                               ULONGLONG *result, DfaCapture *captures, ULONG captureBytes);
STATUS DfaFindMatchUtf8(ULONG lengthInBytes, const char *data, const DfaHeader *dfa, UCHAR *matched,
                        ULONGLONG *result, DfaCapture *captures, ULONG captureBytes);
STATUS DfaFindMatchMultipleStrings(const UNICODE_STRING *const *strings, USHORT stringCount,
                                   const DfaHeader *dfa, UCHAR *matched, ULONGLONG *result);
STATUS DfaFindMatchString(const UNICODE_STRING *string, const DfaHeader *dfa, UCHAR *matched,
                          ULONGLONG *result, DfaCapture *captures, ULONG captureBytes);
STATUS DfaFindMatchMultipleLargeStrings(const DfaLargeString *const *strings, USHORT stringCount,
                                        const DfaHeader *dfa, UCHAR *matched, ULONGLONG *result,
                                        DfaCapture *captures, ULONG captureBytes);
STATUS DfaFindMatchMultipleUtf8(const DfaUtf8String *const *strings, USHORT stringCount, const DfaHeader *dfa,
                                UCHAR *matched, ULONGLONG *result, DfaCapture *captures, ULONG captureBytes);
STATUS DfaFindMatchLargeStringsBinary(const DfaByteString *const *strings, USHORT stringCount,
                                      const DfaHeader *dfa, UCHAR *matched, ULONGLONG *result,
                                      DfaCapture *captures, ULONG captureBytes);
