/*
 * Serialises a DFA description into one byte vector, table after table, with the header written
 * last. BuildDfa reserves the header, lays out ranges and classes, numbers all states and
 * programs, and then emits transitions and instructions that refer to those numbers. The offsets
 * it collects on the way go into the header and, on request, to the caller. BuildMulti packs blobs
 * that are already finished behind a table of offsets. All multi-byte values pass through the
 * little-endian helpers, so the result does not depend on the host.
 */
#include "DfaBlobWriter.h"

#include <stdexcept>

namespace DfaBuild {

// Overwrites two bytes, low byte first: 0x1234 is stored as 34 12. It neither grows the vector nor
// checks the position, so at + 1 must lie inside it.
void Put16(std::vector<uint8_t> &out, size_t at, uint16_t v)
{
    out[at] = uint8_t(v);
    out[at + 1] = uint8_t(v >> 8);
}

// The same for four bytes, up to at + 3.
void Put32(std::vector<uint8_t> &out, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        out[at + i] = uint8_t(v >> (8 * i));
    }
}

namespace {

void Append16(std::vector<uint8_t> &out, uint16_t v)
{
    // The vector grows first because Put16 only writes to bytes that exist.
    out.resize(out.size() + 2);
    Put16(out, out.size() - 2, v);
}

void Append32(std::vector<uint8_t> &out, uint32_t v)
{
    out.resize(out.size() + 4);
    Put32(out, out.size() - 4, v);
}

void Align4(std::vector<uint8_t> &out)
{
    // Rounds the size up to a multiple of 4 and fills with zeros: 29 becomes 32, 28 stays. The
    // alignment counts from the start of the blob, not from a memory address.
    out.resize((out.size() + 3) & ~size_t(3));
}

// In-order filling of the implicit tree (children 2i + 1, 2i + 2) with the sorted ranges.
void PlaceRanges(const std::vector<Range> &sorted, std::vector<Range> &tree, size_t node, size_t &next)
{
    if (node >= tree.size()) {
        return;
    }
    PlaceRanges(sorted, tree, 2 * node + 1, next);
    // The left subtree has already taken all lower ranges, so each node sorts between its children
    // and a search can go left or right. Four sorted ranges r0 to r3 end up as r2, r1, r3, r0,
    // with r2 at the root.
    tree[node] = sorted[next++];
    PlaceRanges(sorted, tree, 2 * node + 2, next);
}

// Flags in the first byte of a transition entry. No count is stored per state, so EntryLast is
// what ends a state's list.
constexpr uint8_t EntryLast = 0x01;
constexpr uint8_t EntryAccept = 0x02;
constexpr uint8_t EntryDefault = 0x04;
constexpr uint8_t EntryProgram = 0x08;

} // namespace

// Throws std::invalid_argument when a range bound, state or program number cannot be expressed;
// layoutOut is then left untouched.
std::vector<uint8_t> BuildDfa(const Description &d, Layout *layoutOut)
{
    const bool v2 = d.version == 2;
    // Version 2 has no state index, so the description's flag, which is true by default, has no
    // effect there.
    const bool indexed = d.stateIndexTable && !v2;
    // The 4 bytes of difference are the state index offset, which the version 2 header lacks.
    const size_t headerSize = v2 ? 24 : 28;
    Layout layout;
    std::vector<uint8_t> out(headerSize, 0);

    // Range tree.
    layout.rangeTree = out.size();
    std::vector<Range> tree(d.ranges.size());
    size_t next = 0;
    PlaceRanges(d.ranges, tree, 0, next);
    for (const Range &r : tree) {
        // A node takes 10 bytes for Unicode input and 6 for the other kinds.
        if (d.kind == InputKind::Unicode) {
            Append32(out, r.Low);
            Append32(out, r.High);
        } else {
            // High is exclusive, so a range reaching up to 0xFFFF cannot say 0x10000 here; it has
            // to use High 0, no upper bound.
            if (r.Low > 0xFFFF || r.High > 0xFFFF) {
                throw std::invalid_argument("range bound does not fit a 16-bit node");
            }
            Append16(out, uint16_t(r.Low));
            Append16(out, uint16_t(r.High));
        }
        Append16(out, r.Value);
    }

    layout.classTable = out.size();
    out.insert(out.end(), d.classTable.begin(), d.classTable.end());
    Align4(out);

    // Entry and instruction indexes of every state and program, before anything refers to them.
    uint32_t entries = 0;
    for (const State &s : d.states) {
        layout.firstEntry.push_back(entries);
        // A state without transitions still takes one entry, the placeholder written below, and
        // the two must agree. States with 2, 0 and 3 transitions start at entries 0, 2 and 3.
        entries += uint32_t(s.transitions.empty() ? 1 : s.transitions.size());
    }
    uint32_t instructions = 0;
    for (const Program &p : d.programs) {
        layout.programStart.push_back(instructions);
        // The extra one is the end instruction that follows each body: bodies of 2 and 0
        // instructions start at 0 and 3.
        instructions += uint32_t(p.body.size() + 1);
    }
    auto stateRef = [&](uint16_t state) -> uint16_t {
        // Dead has to be caught before the range check, which would reject it as an undescribed
        // state.
        if (state == Dead) {
            return Dead;
        }
        if (state >= d.states.size()) {
            throw std::invalid_argument("transition to an undescribed state");
        }
        // With an index table a reference is the state's own number; without one it is the number
        // of the state's first entry, which grows faster.
        uint32_t ref = indexed ? state : layout.firstEntry[state];
        // 0xFFFF itself is refused too, since it would be read as Dead.
        if (ref >= Dead) {
            throw std::invalid_argument("state reference does not fit 16 bits");
        }
        return uint16_t(ref);
    };
    auto programRef = [&](uint16_t program) -> uint16_t {
        if (program >= d.programs.size()) {
            throw std::invalid_argument("reference to an undescribed program");
        }
        return uint16_t(layout.programStart[program]);
    };

    // The table leads from a state number to its first entry, so it is needed just when stateRef
    // hands out state numbers.
    if (indexed) {
        layout.stateIndex = out.size();
        for (uint32_t first : layout.firstEntry) {
            Append32(out, first);
        }
    }

    layout.transitions = out.size();
    for (const State &s : d.states) {
        if (s.transitions.empty()) {
            // One entry that is also the last, with target 0xFFFF: the state leads nowhere, but a
            // reader still finds an end to its list.
            out.insert(out.end(), {EntryLast, 0, 0xFF, 0xFF});
            continue;
        }
        for (size_t i = 0; i < s.transitions.size(); i++) {
            const Transition &t = s.transitions[i];
            uint8_t flags = i + 1 == s.transitions.size() ? EntryLast : 0;
            uint16_t target;
            // A program takes over the target whatever the kind, and the kind still sets its own
            // flag below, so AcceptProgram carries both EntryProgram and EntryAccept.
            if (t.program) {
                flags |= EntryProgram;
                target = programRef(t.target);
            } else {
                // An accept value is a result and not a state, so it is stored as given, without
                // mapping or range check.
                target = t.kind == Transition::Kind::Accept ? t.target : stateRef(t.target);
            }
            if (t.kind == Transition::Kind::Accept) {
                flags |= EntryAccept;
            } else if (t.kind == Transition::Kind::Default) {
                flags |= EntryDefault;
            }
            out.push_back(flags);
            out.push_back(t.cls);
            Append16(out, target);
        }
    }

    // Offset 0 stands for no instruction table; it cannot be a real one, as the header lies there.
    layout.instructions = d.programs.empty() ? 0 : out.size();
    for (const Program &p : d.programs) {
        for (const Instruction &in : p.body) {
            out.insert(out.end(), {in.operation, in.a, in.b});
        }
        // Only a state is mapped; the result of an end-of-input program goes in unchanged.
        uint16_t end = p.endIsState ? stateRef(p.end) : p.end;
        // Operation 3 ends a program, which is why SetBits starts at 4. The operand is low byte
        // first: 0x0102 gives 3, 2, 1.
        out.insert(out.end(), {3, uint8_t(end), uint8_t(end >> 8)});
    }

    // The input kind occupies the top two bits, which leaves the lower ones free for the options.
    uint8_t flags = uint8_t(d.kind);
    flags |= d.backwards ? 0x01 : 0;
    flags |= d.initialProgram ? 0x02 : 0;
    flags |= indexed ? 0x04 : 0;
    flags |= d.separatorIsClass ? 0x20 : 0;
    Put16(out, 0, d.version);
    out[2] = flags;
    out[3] = d.flagsHigh;
    Put16(out, 4, uint16_t(d.ranges.size()));
    out[6] = d.captureCount;
    out[7] = d.banksPerCapture;
    Put32(out, 8, uint32_t(layout.rangeTree));
    Put32(out, 12, uint32_t(layout.classTable));
    if (v2) {
        Put32(out, 16, uint32_t(layout.transitions));
        Put32(out, 20, uint32_t(layout.instructions));
    } else {
        // Stays 0 when the states are addressed by entry.
        Put32(out, 16, uint32_t(layout.stateIndex));
        Put32(out, 20, uint32_t(layout.transitions));
        Put32(out, 24, uint32_t(layout.instructions));
    }
    // Moved out only now, because the header was filled from these offsets.
    if (layoutOut) {
        *layoutOut = std::move(layout);
    }
    return out;
}

std::vector<uint8_t> BuildMulti(const MultiDescription &d)
{
    // Gates always bring the gated form, even if the description did not ask for it.
    const bool gated = d.gated || !d.gates.empty();
    std::vector<uint8_t> out(4, 0);
    Put16(out, 0, d.version);
    // 0x08 marks a multi blob; BuildDfa never sets it.
    out[2] = uint8_t(uint8_t(d.kind) | 0x08 | (gated ? 0x10 : 0));
    out[3] = d.combine ? 0x02 : 0;
    if (gated) {
        // This count exists in the gated form only, so the offset table starts at 12 there and at
        // 8 otherwise.
        Append32(out, uint32_t(d.gates.size()));
    }
    Append32(out, uint32_t(d.members.size()));
    const size_t offsets = out.size();
    // All slots are reserved before the first blob is added, so the blobs do not shift once their
    // offsets are written.
    out.resize(out.size() + 4 * (d.gates.size() + d.members.size()));
    size_t slot = offsets;
    // Gates come before members, in the slots as in the data, so a reader can split the table by
    // the two counts.
    for (const auto *list : {&d.gates, &d.members}) {
        for (const std::vector<uint8_t> &blob : *list) {
            Align4(out);
            // The offset is taken after the padding and counts from the start of the multi blob.
            // Two ungated members of 30 and 10 bytes lie at 16 and 48: the first ends at 46 and
            // two zeros follow.
            Put32(out, slot, uint32_t(out.size()));
            slot += 4;
            out.insert(out.end(), blob.begin(), blob.end());
        }
    }
    return out;
}

} // namespace DfaBuild
