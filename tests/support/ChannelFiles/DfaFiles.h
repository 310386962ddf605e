// Channel files that carry compiled DFAs (from DfaBuilder or written by hand), laid out through
// Layout: the string DFA set (format 5, or the consumer's), the multi-match list (10) and the
// string-substitution list (12), with the offsets of what they hold so a test can damage one
// thing with the corrupters; and the dynamic-pattern tag records (4), which share their header
// checks.
#pragma once

#include <string>

#include "ChannelFiles.h"

namespace ChannelFiles {

inline constexpr uint16_t kDynamicPatternFormat = 4;
inline constexpr uint16_t kStringDfaSetFormat = 5;
inline constexpr uint16_t kMultimatchFormat = 10;
inline constexpr uint16_t kSubstitutionFormat = 12;

// A file and where its parts lie (the DFAs last, so the last DFA ends the file): the root record, each entry
// record, each DFA and (format 12) each entry's replacement records. Pointer slots: the root's at 20, a set's
// entry list at Root + 4, a set entry's DFA at Entries[i] + 4; a list entry's data or DFA at Entries[i] + 4,
// its DFA (format 10) at Entries[i] + 16 or replacements (format 12) at Entries[i] + 16.
struct DfaFile {
    Bytes File;
    uint32_t Root = 0;
    std::vector<uint32_t> Entries;
    std::vector<uint32_t> Dfas;
    std::vector<uint32_t> Replacements;
};

struct DfaSetEntry {
    uint32_t Id;
    Bytes Dfa;
};
// Root {u32 count, pointer entries}, 12-byte entries {u32 id, pointer DFA}. Entries naming equal
// DFA bytes share one copy.
DfaFile StringDfaSetFile(const std::vector<DfaSetEntry> &entries,
                         Header header = Header{0, kStringDfaSetFormat});

struct MultimatchItem {
    Bytes Data; // at least 12 bytes
    Bytes Dfa;
};
// Root {u32 count, then count 24-byte entries {4 bytes, pointer data, 4 bytes, pointer DFA}}.
DfaFile MultimatchFile(const std::vector<MultimatchItem> &items,
                       Header header = Header{0, kMultimatchFormat});

struct Substitution {
    Bytes Dfa;
    uint32_t CaptureCount;
    std::vector<std::u16string> Replacements; // one per capture
};
// Root {u32 count, then count 24-byte entries {4 bytes, pointer DFA, u32 capture count, pointer
// to 10-byte replacement records {u16 byte length, pointer to the UTF-16 text}}}.
DfaFile SubstitutionFile(const std::vector<Substitution> &substitutions,
                         Header header = Header{0, kSubstitutionFormat});

struct DynamicPattern {
    uint32_t PatternId;
    std::vector<uint64_t> Tags;
};
// A dynamic-pattern file and where its parts lie. Pointer slots: the root's at 20, the first
// record's at Root + 4, a record's tag entries at Records[i] + 10, an entry's value at
// Entries[i] + 12 * k + 4.
struct DynamicPatternFile {
    Bytes File;
    uint32_t Root = 0;
    std::vector<uint32_t> Records;
    std::vector<uint32_t> Entries; // 0 for a record without tags
};
// Root {u32 count, pointer to the first record}; consecutive 18-byte records {u32 pattern id, 4
// bytes, u16 tag count, pointer to 12-byte entries {u16 type 3, u16 length 8, pointer to the
// value}}. The entries and values come first and the records last, so the last record ends the
// file.
DynamicPatternFile DynamicPatternTagsFile(const std::vector<DynamicPattern> &patterns,
                                          Header header = Header{21, kDynamicPatternFormat});

} // namespace ChannelFiles
