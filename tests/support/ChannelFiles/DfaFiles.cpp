/*
 * Lays out DFA-carrying files and dynamic-pattern files through Layout, and hands back the offsets
 * of their parts along with the bytes. A builder first reserves the root, whose pointer slot sits
 * right behind the header, then the parts it refers to, and marks each pointer once its target's
 * offset is known. The DFA builders place the DFAs after everything else, through a placer that
 * stores equal ones once. The dynamic-pattern builder instead ends with its records, so it keeps
 * the entry offsets until those are written.
 */
#include "DfaFiles.h"

#include <map>

namespace ChannelFiles {

namespace {
constexpr uint32_t kRootSlot = 20;
constexpr uint32_t kListEntrySize = 24;
constexpr uint32_t kSetEntrySize = 12;
constexpr uint32_t kReplacementSize = 10;
constexpr uint32_t kPatternRecordSize = 18;
constexpr uint32_t kTagEntrySize = 12;
constexpr uint16_t kTagEntryType = 3;

uint32_t AppendAligned(Layout &layout, const Bytes &bytes)
{
    // Pads to a multiple of 4 counted from the start of the file. At size 70 it adds 2 bytes; at
    // 72 the outer modulo turns 4 into 0.
    layout.Reserve((4 - layout.Size() % 4) % 4);
    return layout.Append(bytes);
}

// The DFAs of a file, each distinct one once.
class DfaPlacer {
public:
    explicit DfaPlacer(Layout &layout) : m_Layout(layout) {}
    uint32_t Place(const Bytes &dfa)
    {
        // The offset 0 is a placeholder, inserted when these bytes are new and replaced below.
        // Entries with equal DFAs get the same offset, so damaging that copy affects all of them.
        auto [at, added] = m_Placed.emplace(dfa, 0);
        if (added) {
            at->second = AppendAligned(m_Layout, dfa);
        }
        return at->second;
    }

private:
    Layout &m_Layout;
    std::map<Bytes, uint32_t> m_Placed;
};

// After the 20-byte header: the root pointer slot, then a 12-byte root {u32 count, pointer}.
uint32_t CountedRoot(Layout &layout, uint32_t count)
{
    // These must be the first bytes reserved, so that the slot falls at offset 20 and the root at
    // 28. The pointer at root + 4 is left to the caller, which lays out the target later.
    layout.Reserve(8);
    const uint32_t root = layout.Reserve(12);
    layout.Pointer(kRootSlot, root);
    layout.Put<uint32_t>(root, count);
    return root;
}

// The 20-byte header, the root pointer slot, then a list root {u32 count} with its entries.
DfaFile ListFile(Layout &layout, uint32_t count)
{
    DfaFile file;
    layout.Reserve(8);
    // The root is followed by room for one entry at least, as the format asks.
    file.Root = layout.Reserve(4 + kListEntrySize * std::max<uint32_t>(count, 1));
    layout.Put<uint32_t>(file.Root, count);
    layout.Pointer(kRootSlot, file.Root);
    for (uint32_t i = 0; i < count; i++) {
        // The root is at 28, so the entries begin at 32, 56, 80 and so on. With count 0 no offset
        // is listed, although room for one zeroed entry exists.
        file.Entries.push_back(file.Root + 4 + kListEntrySize * i);
    }
    return file;
}
} // namespace

DfaFile StringDfaSetFile(const std::vector<DfaSetEntry> &entries, Header header)
{
    Layout layout(header);
    DfaFile file;
    file.Root = CountedRoot(layout, uint32_t(entries.size()));
    // An empty set still gets one zeroed entry, so the root's pointer has bytes of the file to
    // point to.
    const uint32_t list = layout.Reserve(kSetEntrySize * std::max<size_t>(entries.size(), 1));
    layout.Pointer(file.Root + 4, list);
    DfaPlacer placer(layout);
    for (size_t i = 0; i < entries.size(); i++) {
        const uint32_t entry = list + kSetEntrySize * uint32_t(i);
        file.Entries.push_back(entry);
        layout.Put<uint32_t>(entry, entries[i].Id);
        file.Dfas.push_back(placer.Place(entries[i].Dfa));
        layout.Pointer(entry + 4, file.Dfas.back());
    }
    file.File = layout.Finish();
    return file;
}

DfaFile MultimatchFile(const std::vector<MultimatchItem> &items, Header header)
{
    Layout layout(header);
    DfaFile file = ListFile(layout, uint32_t(items.size()));
    // The data goes in with a pass of its own, so that no data lands behind a DFA.
    for (size_t i = 0; i < items.size(); i++) {
        layout.Pointer(file.Entries[i] + 4, AppendAligned(layout, items[i].Data));
    }
    DfaPlacer placer(layout);
    for (size_t i = 0; i < items.size(); i++) {
        file.Dfas.push_back(placer.Place(items[i].Dfa));
        layout.Pointer(file.Entries[i] + 16, file.Dfas.back());
    }
    file.File = layout.Finish();
    return file;
}

DfaFile SubstitutionFile(const std::vector<Substitution> &substitutions, Header header)
{
    Layout layout(header);
    DfaFile file = ListFile(layout, uint32_t(substitutions.size()));
    for (size_t i = 0; i < substitutions.size(); i++) {
        const Substitution &s = substitutions[i];
        // Written as given, not derived from the number of replacements, so the two can differ.
        layout.Put<uint32_t>(file.Entries[i] + 12, s.CaptureCount);
        const uint32_t records =
            layout.Reserve(kReplacementSize * std::max<size_t>(s.Replacements.size(), 1));
        file.Replacements.push_back(records);
        layout.Pointer(file.Entries[i] + 16, records);
        for (size_t k = 0; k < s.Replacements.size(); k++) {
            const std::u16string &text = s.Replacements[k];
            const uint32_t record = records + kReplacementSize * uint32_t(k);
            // The length is in bytes, not characters: a two-character text gives 4.
            layout.Put<uint16_t>(record, uint16_t(text.size() * sizeof(char16_t)));
            layout.Pointer(record + 2,
                           text.empty() ? 0 : layout.Append(text.data(), text.size() * sizeof(char16_t)));
        }
    }
    // Texts can end off a 4-byte boundary. One substitution with one two-character replacement has
    // its records at 56 and its text at 66 to 69, so the DFA is padded to 72.
    DfaPlacer placer(layout);
    for (size_t i = 0; i < substitutions.size(); i++) {
        file.Dfas.push_back(placer.Place(substitutions[i].Dfa));
        layout.Pointer(file.Entries[i] + 4, file.Dfas.back());
    }
    file.File = layout.Finish();
    return file;
}

DynamicPatternFile DynamicPatternTagsFile(const std::vector<DynamicPattern> &patterns, Header header)
{
    Layout layout(header);
    DynamicPatternFile file;
    file.Root = CountedRoot(layout, uint32_t(patterns.size()));
    for (const DynamicPattern &pattern : patterns) {
        if (pattern.Tags.empty()) {
            // The 0 keeps Entries parallel to the patterns and becomes the null target of the
            // record's slot below.
            file.Entries.push_back(0);
            continue;
        }
        const uint32_t entries = layout.Reserve(kTagEntrySize * pattern.Tags.size());
        file.Entries.push_back(entries);
        for (size_t k = 0; k < pattern.Tags.size(); k++) {
            const uint32_t entry = entries + kTagEntrySize * uint32_t(k);
            layout.Put<uint16_t>(entry, kTagEntryType);
            layout.Put<uint16_t>(entry + 2, sizeof(uint64_t));
            layout.Pointer(entry + 4, layout.AppendValue(pattern.Tags[k]));
        }
    }
    const uint32_t records = layout.Reserve(kPatternRecordSize * patterns.size());
    // Reserving nothing returns the end of the file, which is no record, so an empty list gets a
    // null pointer instead.
    layout.Pointer(file.Root + 4, patterns.empty() ? 0 : records);
    for (size_t i = 0; i < patterns.size(); i++) {
        const uint32_t record = records + kPatternRecordSize * uint32_t(i);
        file.Records.push_back(record);
        layout.Put<uint32_t>(record, patterns[i].PatternId);
        layout.Put<uint16_t>(record + 8, uint16_t(patterns[i].Tags.size()));
        // With one pattern of one tag, the entry is at 40, its value at 52 and the record at 60;
        // this slot is at 70 and the file ends at 78.
        layout.Pointer(record + 10, file.Entries[i]);
    }
    file.File = layout.Finish();
    return file;
}

} // namespace ChannelFiles
