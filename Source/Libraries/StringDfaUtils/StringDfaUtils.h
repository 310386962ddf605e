// Channel files that carry compiled DFAs, prepared for their consumers: the header is checked,
// the file's fix-up links become pointers, the content's lists must lie inside the file and every
// DFA the content names is validated against the bytes after it. Every function works in place
// on the caller's copy of the file; a refused file keeps the fix-ups already applied. Also the
// event fields a template match reads, as strings.
//
// Content formats (the generic header's format field):
//   string DFA set (format given by the consumer): {u32 EntryCount, pointer Entries} at the
//     root, entries {u32 EntryId (0 ends the list), pointer DFA}; the set may hold the same
//     patterns compiled in several DFA versions.
//   4 dynamic patterns: only the root is checked here.
//   10 multi-match list and 12 string-substitution list: {u32 Count, Count 24-byte entries} at
//     the root.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ChannelFileHeader.h"
#include "Dfa.h"
#include "Status.h"
#include "UnalignedFields.h"

class IEventBus;
class IEvent;
struct BlockCheckEnvironment;
struct FIELD_DATA;

inline constexpr uint16_t DFA_CONTENT_DYNAMIC_PATTERNS = 4;
inline constexpr uint16_t DFA_CONTENT_STRING_DFA_SET = 5;
inline constexpr uint16_t DFA_CONTENT_MULTIMATCH = 10;
inline constexpr uint16_t DFA_CONTENT_STRING_SUBSTITUTION = 12;

#pragma pack(push, 1)
struct StringDfaSetEntry {
    Le32 EntryId;
    ConfigPointer<DfaHeader> Dfa;
};
struct StringDfaSet {
    Le32 EntryCount;
    ConfigPointer<StringDfaSetEntry> Entries;
};

// One capture's replacement text: UTF-16, Length bytes.
struct SubstitutionReplacement {
    Le16 Length;
    ConfigPointer<WCHAR> Text;
};
struct SubstitutionEntry {
    Le32 Unused;
    ConfigPointer<DfaHeader> Dfa;
    Le32 CaptureCount; // the low byte is the DFA's capture count and the replacement count
    ConfigPointer<SubstitutionReplacement> Replacements;
};
struct MultimatchEntry {
    Le32 Unused1;
    ConfigPointer<uint8_t> Data;
    Le32 Unused2;
    ConfigPointer<DfaHeader> Dfa;
};
// The root of formats 10 and 12: the count, then the entries in place.
template <class Entry> struct DfaEntryList {
    Le32 Count;
    const Entry *At(uint32_t index) const
    {
        return reinterpret_cast<const Entry *>(reinterpret_cast<const uint8_t *>(this) + sizeof(Count) +
                                               sizeof(Entry) * size_t(index));
    }
};
#pragma pack(pop)
static_assert(sizeof(StringDfaSetEntry) == 12 && sizeof(StringDfaSet) == 12);
static_assert(sizeof(SubstitutionReplacement) == 10 && sizeof(SubstitutionEntry) == 24);
static_assert(sizeof(MultimatchEntry) == 24 && sizeof(DfaEntryList<SubstitutionEntry>) == 4);

// The header checks (size, magic, header version 1, the content format) and the fix-ups from
// offset 20. 0xC0000001 for a short file or a foreign header; the fix-up's status otherwise.
STATUS FixupBlob(uint64_t contentSize, uint8_t *file, uint16_t contentFormat);

// FixupBlob, the set's bounds, then the first entry (in file order, for each accepted version in
// the caller's order of preference) whose DFA has that version and passes validation without
// captures. Null when the file is refused or holds no such entry.
const StringDfaSetEntry *FixupAndValidateStringDfaBlob(uint64_t contentSize, uint8_t *file,
                                                       uint32_t versionCount,
                                                       const uint32_t *acceptedVersions,
                                                       uint16_t contentFormat);
STATUS FixupAndValidateDynPattBlob(uint64_t contentSize, uint8_t *file);
STATUS FixupAndValidateMultimatchDfaBlob(uint64_t contentSize, uint8_t *file);
// Each entry's DFA must have exactly the entry's capture count, and its replacements (with an
// even byte length each) must lie inside the file.
STATUS FixupAndValidateStringSubstitutionDfaBlob(uint64_t contentSize, uint8_t *file);

// The content's root of a file that passed FixupBlob.
template <class Root> const Root *ChannelContentRoot(const uint8_t *file)
{
    const Root *root;
    std::memcpy(&root, file + offsetof(GENERIC_CHANNEL_FILE_HEADER, FirstLink), sizeof(root));
    return root;
}

// An event field as a string for a match: the record the engine reads and, for an integer field,
// room for its decimal text.
struct DfaFieldString {
    DfaLargeString Record;
    WCHAR Digits[11];
};

// The field types a field can be matched as: counted strings (flag 0x2000), long strings
// (0xC02A, {u32 byte length, pointer}) and the unsigned integers of types 4, 8, 11 and 29.
bool IsDfaStringFieldType(uint16_t fieldType);

// The value of a field of such a type (typeSize: its base type's size for an integer) into the
// slot; 0xE0000009 for any other type.
STATUS DfaStringOfField(uint16_t fieldType, uint32_t typeSize, const void *value, DfaFieldString *slot);

// The fields of the event, in the order of the ids, as strings in the caller's slots; records[i]
// points to field i's record. 0xE0000010 for a field the bus does not describe, 0xE0100031 (level
// 3, "Input field string for id %u missing.") for one the event lacks, 0xE0000009 for a type
// that is not a string or one of the integer types.
STATUS ProcessStrings(IEventBus *bus, IEvent *event, const Le16 *fieldIds, uint32_t fieldCount,
                      DfaFieldString *strings, const DfaLargeString **records);

// The fields a DFA enhancer's block names. DfaConfigField: non-zero ("Config field id %u is set to
// invalid." with its index) and described ("Bus has no field data for FieldId: %u"), else null
// and 0xE0000010. DfaInvalidFieldType logs "Invalid type (%u) for FieldId: %u" and gives
// 0xE0000009. DfaConfigTextField: DfaConfigField, then a text (a counted string or 0xC02A, long
// telling which) or the invalid type.
const FIELD_DATA *DfaConfigField(const BlockCheckEnvironment &environment, uint16_t fieldId, uint32_t index,
                                 STATUS *status);
STATUS DfaInvalidFieldType(uint16_t fieldType, uint16_t fieldId);
bool IsDfaTextFieldType(uint16_t fieldType);
STATUS DfaConfigTextField(const BlockCheckEnvironment &environment, uint16_t fieldId, uint32_t index,
                          bool *isLong);
// DfaConfigField, then a number the record reads in at most valueBytes bytes (a value handed over
// in that many bytes is written to it): else the invalid type.
STATUS DfaConfigNumberField(const BlockCheckEnvironment &environment, uint16_t fieldId, uint32_t index,
                            uint32_t valueBytes);
