/*
 * Reads the processor's CPUID leaves through the caller's sources and condenses them into vendor,
 * signature and feature mask. Leaf 0 comes first, because it gives both the vendor, which decides
 * which table rows apply, and the highest standard leaf. The leaves are then gathered in one
 * array, and a single loop over the table copies bits from it into the mask, so a new feature bit
 * needs only a new row.
 */
#include "CpuFeatures.h"

#include <cstring>

#include "IHardwareProperty.h"

namespace {
// The values index the array of leaves in ReadCpuFacts, so another leaf needs a larger array
// there.
enum CpuidLeaf : uint8_t { LEAF_1, LEAF_7, LEAF_EXTENDED_1 };
enum CpuidRegister : uint8_t { EBX, ECX, EDX };
// Bits taken from every vendor, only from AMD processors, or from all others.
enum VendorRule : uint8_t { ANY_VENDOR, AMD_ONLY, NOT_AMD };

// One mask bit may have two rows only if their vendor rules exclude each other, as for bit 9;
// otherwise the two CPUID bits would be combined by OR.
struct MaskSource {
    uint8_t MaskBit;
    CpuidLeaf Leaf;
    CpuidRegister Register;
    uint8_t Bit;
    VendorRule Vendors;
};

// APIC (mask bit 9) comes from the extended leaf on AMD processors and from leaf 1 elsewhere.
constexpr MaskSource MASK_SOURCES[] = {
    {0, LEAF_7, EBX, 7, ANY_VENDOR},          {1, LEAF_7, EBX, 20, ANY_VENDOR},
    {2, LEAF_7, ECX, 2, ANY_VENDOR},          {3, LEAF_7, ECX, 7, ANY_VENDOR},
    {4, LEAF_7, ECX, 3, ANY_VENDOR},          {5, LEAF_7, EBX, 2, ANY_VENDOR},
    {6, LEAF_7, EBX, 14, ANY_VENDOR},         {7, LEAF_7, ECX, 30, ANY_VENDOR},
    {8, LEAF_1, EDX, 11, ANY_VENDOR},         {9, LEAF_1, EDX, 9, NOT_AMD},
    {9, LEAF_EXTENDED_1, EDX, 9, AMD_ONLY},   {10, LEAF_1, ECX, 21, ANY_VENDOR},
    {11, LEAF_1, ECX, 24, ANY_VENDOR},        {12, LEAF_7, EBX, 0, ANY_VENDOR},
    {13, LEAF_7, EBX, 1, ANY_VENDOR},         {14, LEAF_7, EBX, 4, ANY_VENDOR},
    {15, LEAF_7, EBX, 11, ANY_VENDOR},        {16, LEAF_1, EDX, 12, ANY_VENDOR},
    {17, LEAF_1, EDX, 16, ANY_VENDOR},        {18, LEAF_1, EDX, 6, ANY_VENDOR},
    {19, LEAF_1, EDX, 13, ANY_VENDOR},        {20, LEAF_EXTENDED_1, EDX, 26, ANY_VENDOR},
    {21, LEAF_1, EDX, 17, ANY_VENDOR},        {22, LEAF_1, ECX, 18, ANY_VENDOR},
    {23, LEAF_7, ECX, 16, ANY_VENDOR},        {24, LEAF_1, EDX, 23, ANY_VENDOR},
    {25, LEAF_1, EDX, 25, ANY_VENDOR},        {26, LEAF_1, EDX, 26, ANY_VENDOR},
    {27, LEAF_1, ECX, 0, ANY_VENDOR},         {28, LEAF_1, ECX, 9, ANY_VENDOR},
    {29, LEAF_1, ECX, 19, ANY_VENDOR},        {30, LEAF_1, ECX, 20, ANY_VENDOR},
    {31, LEAF_1, ECX, 12, ANY_VENDOR},        {32, LEAF_1, ECX, 28, ANY_VENDOR},
    {33, LEAF_7, EBX, 3, ANY_VENDOR},         {34, LEAF_7, EBX, 8, ANY_VENDOR},
    {35, LEAF_7, EBX, 5, ANY_VENDOR},         {36, LEAF_7, EBX, 16, ANY_VENDOR},
    {37, LEAF_7, EBX, 29, ANY_VENDOR},        {38, LEAF_1, ECX, 25, ANY_VENDOR},
    {39, LEAF_7, EBX, 19, ANY_VENDOR},        {40, LEAF_1, EDX, 21, ANY_VENDOR},
    {41, LEAF_1, ECX, 2, ANY_VENDOR},         {42, LEAF_1, ECX, 4, ANY_VENDOR},
    {43, LEAF_1, ECX, 15, ANY_VENDOR},        {44, LEAF_7, EBX, 25, ANY_VENDOR},
    {45, LEAF_EXTENDED_1, ECX, 10, AMD_ONLY}, {46, LEAF_EXTENDED_1, ECX, 15, AMD_ONLY},
    {48, LEAF_1, ECX, 31, ANY_VENDOR},        {49, LEAF_1, ECX, 5, ANY_VENDOR},
    {50, LEAF_EXTENDED_1, ECX, 2, AMD_ONLY},  {51, LEAF_1, ECX, 17, ANY_VENDOR},
    {52, LEAF_7, EBX, 10, ANY_VENDOR},        {53, LEAF_1, ECX, 6, ANY_VENDOR},
};

constexpr uint32_t LEAF_EXTENDED_BASE = 0x80000000;

// The vendor name is spread over EBX, EDX and ECX in that order, such as "Genu", "ineI", "ntel".
// It has no terminator, hence the comparison of exactly 12 bytes.
int32_t VendorOf(const CpuidRegisters &leaf0)
{
    char name[12];
    std::memcpy(name, &leaf0.Ebx, 4);
    std::memcpy(name + 4, &leaf0.Edx, 4);
    std::memcpy(name + 8, &leaf0.Ecx, 4);
    if (std::memcmp(name, "GenuineIntel", 12) == 0) {
        return CPU_VENDOR_INTEL;
    }
    if (std::memcmp(name, "AuthenticAMD", 12) == 0) {
        return CPU_VENDOR_AMD;
    }
    return CPU_VENDOR_OTHER;
}

uint32_t RegisterValue(const CpuidRegisters &registers, CpuidRegister which)
{
    switch (which) {
    case EBX:
        return registers.Ebx;
    case ECX:
        return registers.Ecx;
    case EDX:
        return registers.Edx;
    }
    return 0;
}
} // namespace

CpuFacts ReadCpuFacts(const HardwareSources &sources)
{
    CpuidRegisters leaf0{};
    sources.Cpuid(0, 0, &leaf0);
    CpuFacts facts{VendorOf(leaf0), 0, -1};

    // A leaf the processor does not report stays all zero, so its bits stay clear.
    CpuidRegisters leaves[3] = {};
    // EAX of leaf 0 is the highest standard leaf. The guards matter because a processor asked for
    // a leaf beyond it may return the data of another leaf, which would be taken for feature bits.
    if (leaf0.Eax > 0) {
        sources.Cpuid(1, 0, &leaves[LEAF_1]);
        facts.Signature = static_cast<int32_t>(leaves[LEAF_1].Eax);
    }
    if (leaf0.Eax > 6) {
        sources.Cpuid(7, 0, &leaves[LEAF_7]);
    }
    CpuidRegisters extended{};
    sources.Cpuid(LEAF_EXTENDED_BASE, 0, &extended);
    // The extended leaves have their own maximum, returned in EAX of the base leaf; only a value
    // above the base means that the next leaf exists.
    if (extended.Eax > LEAF_EXTENDED_BASE) {
        sources.Cpuid(LEAF_EXTENDED_BASE + 1, 0, &leaves[LEAF_EXTENDED_1]);
    }

    const bool amd = facts.Vendor == CPU_VENDOR_AMD;
    for (const MaskSource &source : MASK_SOURCES) {
        if ((source.Vendors == AMD_ONLY && !amd) || (source.Vendors == NOT_AMD && amd)) {
            continue;
        }
        // The shift binds tighter than the AND. For mask bit 5, an EBX of 0x4 in leaf 7 gives 0x4
        // >> 2 & 1 = 1 and sets 0x20 in the mask. The 1 must be 64 bits wide, as mask bits go past
        // 31.
        if (RegisterValue(leaves[source.Leaf], source.Register) >> source.Bit & 1) {
            facts.Features |= uint64_t(1) << source.MaskBit;
        }
    }
    return facts;
}
