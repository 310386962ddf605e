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
struct DfaDenseTable;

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
// run can reach lying inside those bytes. Returns 0, 0xE0000002, 0xE0000003 or 0xC0000095, or
// 0xC000009A when the scratch space of the check cannot be allocated.
STATUS DfaValidateConfig(const DfaHeader *dfa, size_t dfaSize, ULONG minimumCaptures, ULONG maximumCaptures);

// The same checks for one single DFA, read with the given input kind (a multi DFA's members are
// read with the kind of the multi header).
STATUS DfaValidateConfigInternal(const DfaHeader *dfa, size_t dfaSize, ULONG minimumCaptures,
                                 ULONG maximumCaptures, DfaInputKind inputKind);

// The checks of DfaValidateConfig for the DFAs of one blob (a channel file, a configuration
// block), each held in the bytes from its header to the end of the blob. The work is linear in the
// blob's size however its DFAs share their parts: within a DFA every entry list and program is
// walked at most twice, a single DFA proved or refused once (as a member of a multi DFA or on its
// own) is not walked again, and the walks of the whole blob stop at a fixed multiple of its size, so content
// that shares tables between many DFA headers is refused rather than walked again for each.
// Scratch space of about twice the blob's size is allocated once and freed with the validator.
class DfaBlobValidator {
public:
    DfaBlobValidator() = default;
    ~DfaBlobValidator();
    DfaBlobValidator(const DfaBlobValidator &) = delete;
    DfaBlobValidator &operator=(const DfaBlobValidator &) = delete;

    // 0, or 0xC000009A when the scratch space cannot be allocated.
    STATUS Initialize(const void *blob, size_t size);
    // dfa must lie inside the blob; as DfaValidateConfig with the bytes up to the blob's end.
    STATUS Validate(const DfaHeader *dfa, ULONG minimumCaptures, ULONG maximumCaptures);
    // DfaValidateConfigInternal likewise.
    STATUS ValidateSingle(const DfaHeader *dfa, ULONG minimumCaptures, ULONG maximumCaptures,
                          DfaInputKind inputKind);

    // Steps the walks may take for a blob of this size.
    static uint64_t WorkLimit(uint64_t size);

private:
    class Walk;

    STATUS ValidateAt(uint64_t at, ULONG minimumCaptures, ULONG maximumCaptures);
    STATUS ValidateSingleAt(uint64_t at, ULONG minimumCaptures, ULONG maximumCaptures,
                            DfaInputKind inputKind);
    STATUS ValidateMultiAt(uint64_t at, ULONG minimumCaptures, ULONG maximumCaptures);
    // Takes steps of work; false (logged once) when the limit is reached.
    bool Spend(uint64_t steps);
    // Walk marks (the low four bits of a byte's mark) are cleared after each single DFA.
    void SetWalkMark(uint64_t at, uint16_t mark);
    void ClearWalkMarks();

    const uint8_t *m_Blob = nullptr;
    uint64_t m_Size = 0;
    uint16_t *m_Marks = nullptr;   // one per byte of the blob
    uint64_t *m_Touched = nullptr; // chunks holding walk marks
    uint64_t *m_TouchedBits = nullptr;
    uint64_t m_TouchedCount = 0;
    uint64_t *m_Pending = nullptr; // entry lists waiting to be walked
    uint64_t m_StepsLeft = 0;
    bool m_LimitLogged = false;
    // The last range tree proved: its place, node count, class table and input kind.
    struct TreeKey {
        uint64_t Tree;
        uint64_t Classes;
        uint32_t Nodes;
        uint32_t Kind;
        bool operator==(const TreeKey &) const = default;
    } m_ProvedTree = {UINT64_MAX, 0, 0, 0};
};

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
// dense: the table DfaBuildDenseTable built of this DFA (DfaDense.h), or null.
STATUS DfaFindMatchMultipleLargeStrings(const DfaLargeString *const *strings, USHORT stringCount,
                                        const DfaHeader *dfa, UCHAR *matched, ULONGLONG *result,
                                        DfaCapture *captures, ULONG captureBytes,
                                        const DfaDenseTable *dense = nullptr);
STATUS DfaFindMatchMultipleUtf8(const DfaUtf8String *const *strings, USHORT stringCount, const DfaHeader *dfa,
                                UCHAR *matched, ULONGLONG *result, DfaCapture *captures, ULONG captureBytes);
STATUS DfaFindMatchLargeStringsBinary(const DfaByteString *const *strings, USHORT stringCount,
                                      const DfaHeader *dfa, UCHAR *matched, ULONGLONG *result,
                                      DfaCapture *captures, ULONG captureBytes);
