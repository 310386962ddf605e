// Symbol classing: the range tree maps a code unit, code point or byte to an 8-bit class.
// The tree is stored implicitly (the children of node i are 2i + 1 and 2i + 2), so a lookup is
// a logarithmic walk with no pointers to follow.
#pragma once

#include <algorithm>

#include "DfaInfo.h"

// What differs between the input kinds when classing: the node layout and the class of a
// symbol the tree does not cover.
template <DfaInputKind Kind> struct DfaKindTraits;

template <> struct DfaKindTraits<DfaStepInputUtf16> {
    static constexpr size_t NodeSize = DfaFormat::NarrowNodeSize;
    static constexpr uint32_t MaxSymbol = DfaFormat::MaxUtf16Symbol;
};
template <> struct DfaKindTraits<DfaStepInputUnicode> {
    static constexpr size_t NodeSize = DfaFormat::WideNodeSize;
    static constexpr uint32_t MaxSymbol = DfaFormat::MaxUnicodeSymbol;
};
template <> struct DfaKindTraits<DfaStepInputBinary> {
    static constexpr size_t NodeSize = DfaFormat::NarrowNodeSize;
    static constexpr uint32_t MaxSymbol = DfaFormat::MaxBinarySymbol;
};

struct DfaRangeNode {
    uint32_t Low;
    uint32_t High;
    uint16_t Value;
};

template <DfaInputKind Kind> inline DfaRangeNode DfaReadRangeNode(const uint8_t *node)
{
    using namespace DfaFormat;
    if constexpr (DfaKindTraits<Kind>::NodeSize == WideNodeSize) {
        return {Load32(node), Load32(node + 4), Load16(node + 8)};
    } else {
        return {Load16(node), Load16(node + 2), Load16(node + 4)};
    }
}

template <DfaInputKind Kind> inline uint8_t DfaClassify(const DfaInfo &info, uint32_t symbol)
{
    constexpr size_t nodeSize = DfaKindTraits<Kind>::NodeSize;
    uint32_t i = 0;
    while (i < info.RangeNodeCount) {
        DfaRangeNode node = DfaReadRangeNode<Kind>(info.RangeTree + size_t(i) * nodeSize);
        // The side to descend is computed, not branched on: it is unpredictable, while the
        // covered test below fails on every level but the last.
        const bool below = symbol < node.Low;
        const bool above = node.High != 0 && symbol >= node.High;
        if (!(below | above)) {
            if ((node.Value & DfaFormat::DirectClassMarker) == DfaFormat::DirectClassMarker) {
                return uint8_t(node.Value);
            }
            return info.ClassTable[size_t(node.Value) + (symbol - node.Low)];
        }
        i = 2 * i + 1 + uint32_t(above);
    }
    // Left the tree: a byte is its own class; a wider symbol keeps itself only while it fits.
    return symbol <= 0xFF ? uint8_t(symbol) : 0;
}

// The class a separator between strings is fed as: class 1 itself when the DFA says so, else the
// class of symbol 0 in the DFA's own input kind.
inline uint8_t DfaSeparatorClass(const DfaInfo &info)
{
    using namespace DfaFormat;
    if (info.Flags & FlagSeparatorClass) {
        return SeparatorClass;
    }
    switch (info.Flags & InputKindMask) {
    case InputUnicode:
        return DfaClassify<DfaStepInputUnicode>(info, 0);
    case InputBinary:
        return DfaClassify<DfaStepInputBinary>(info, 0);
    default:
        return DfaClassify<DfaStepInputUtf16>(info, 0);
    }
}

// The classes of one run's symbols below 128 (nearly every symbol of paths and names), each
// looked up in the tree once; other symbols take the walk each time.
template <DfaInputKind Kind> class DfaClassCache {
public:
    explicit DfaClassCache(const DfaInfo &info) : info_(info)
    {
        std::fill_n(classes_, CachedSymbols, Unknown);
    }

    uint8_t operator()(uint32_t symbol)
    {
        if (symbol >= CachedSymbols) {
            return DfaClassify<Kind>(info_, symbol);
        }
        if (classes_[symbol] == Unknown) {
            classes_[symbol] = DfaClassify<Kind>(info_, symbol);
        }
        return uint8_t(classes_[symbol]);
    }

private:
    static constexpr uint32_t CachedSymbols = 128;
    // Above every class.
    static constexpr uint16_t Unknown = 0x100;
    const DfaInfo &info_;
    uint16_t classes_[CachedSymbols];
};
