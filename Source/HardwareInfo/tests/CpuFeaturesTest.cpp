// The CPU facts: vendor, the feature mask bit by bit, the leaf gating, the AMD-only bits, the
// signature, and the single-byte keys derived from the mask. The mask's sources are listed here
// once more, leaf by leaf, independently of the code's table.
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "CpuInfoFlags.h"
#include "HardwareTestSupport.h"

namespace {
constexpr uint32_t EXTENDED = 0x80000000;

enum Register { EBX, ECX, EDX };

// Ties one bit of the feature mask to the CPUID bit it is copied from. {8, 1, EDX, 11} says that
// bit 11 of leaf 1's EDX lights mask bit 8.
struct SourceBit {
    uint32_t MaskBit;
    uint32_t Leaf;
    Register Reg;
    uint32_t Bit;
};

// Every source of the mask: leaf 1, leaf 7 subleaf 0, then extended leaf 1 (APIC and the last
// three only on AMD processors; APIC from leaf 1 on the others).
const SourceBit LEAF_1_SOURCES[] = {
    {8, 1, EDX, 11},  {9, 1, EDX, 9},   {10, 1, ECX, 21}, {11, 1, ECX, 24}, {16, 1, EDX, 12},
    {17, 1, EDX, 16}, {18, 1, EDX, 6},  {19, 1, EDX, 13}, {21, 1, EDX, 17}, {22, 1, ECX, 18},
    {24, 1, EDX, 23}, {25, 1, EDX, 25}, {26, 1, EDX, 26}, {27, 1, ECX, 0},  {28, 1, ECX, 9},
    {29, 1, ECX, 19}, {30, 1, ECX, 20}, {31, 1, ECX, 12}, {32, 1, ECX, 28}, {38, 1, ECX, 25},
    {40, 1, EDX, 21}, {41, 1, ECX, 2},  {42, 1, ECX, 4},  {43, 1, ECX, 15}, {48, 1, ECX, 31},
    {49, 1, ECX, 5},  {51, 1, ECX, 17}, {53, 1, ECX, 6},
};
const SourceBit LEAF_7_SOURCES[] = {
    {0, 7, EBX, 7},   {1, 7, EBX, 20},  {2, 7, ECX, 2},   {3, 7, ECX, 7},  {4, 7, ECX, 3},   {5, 7, EBX, 2},
    {6, 7, EBX, 14},  {7, 7, ECX, 30},  {12, 7, EBX, 0},  {13, 7, EBX, 1}, {14, 7, EBX, 4},  {15, 7, EBX, 11},
    {23, 7, ECX, 16}, {33, 7, EBX, 3},  {34, 7, EBX, 8},  {35, 7, EBX, 5}, {36, 7, EBX, 16}, {37, 7, EBX, 29},
    {39, 7, EBX, 19}, {44, 7, EBX, 25}, {52, 7, EBX, 10},
};
const SourceBit EXTENDED_SOURCES[] = {{20, EXTENDED + 1, EDX, 26}};
// Mask bit 9 is also listed under leaf 1. The two entries are alternatives chosen by the vendor,
// so a test must not expect the leaf 1 entry to count on an AMD processor.
const SourceBit AMD_EXTENDED_SOURCES[] = {{9, EXTENDED + 1, EDX, 9},
                                          {45, EXTENDED + 1, ECX, 10},
                                          {46, EXTENDED + 1, ECX, 15},
                                          {50, EXTENDED + 1, ECX, 2}};

// ORs together the mask bits of one source table, leaving out those named in without. The caller
// uses that to drop bit 9 from leaf 1 for AMD.
template <size_t N> uint64_t MaskOf(const SourceBit (&sources)[N], std::set<uint32_t> without = {})
{
    uint64_t mask = 0;
    for (const SourceBit &source : sources) {
        if (!without.count(source.MaskBit)) {
            // The one is widened before the shift because mask bits run up to 53, past what a
            // 32-bit shift can hold.
            mask |= uint64_t(1) << source.MaskBit;
        }
    }
    return mask;
}

const CpuidRegisters ALL_ONES{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};

class CpuFeaturesTest : public HardwareInfoTest {
protected:
    // A processor reporting the leaves up to maximumLeaf and the extended leaves up to
    // maximumExtended, every register of every leaf all ones (leaf 1's EAX gives the signature).
    void Processor(const char (&vendor)[13], uint32_t maximumLeaf, uint32_t maximumExtended)
    {
        // Leaves 1, 7 and EXTENDED + 1 are filled whatever the two maxima say. Code that read a
        // leaf beyond its maximum would pick up all ones and produce extra mask bits, which is
        // what the gating test relies on.
        g_FakeCpuidLeaves = {{0, VendorLeaf(maximumLeaf, vendor)},
                             {1, ALL_ONES},
                             {7, ALL_ONES},
                             {EXTENDED, CpuidRegisters{maximumExtended, 0, 0, 0}},
                             {EXTENDED + 1, ALL_ONES}};
    }
    uint64_t Mask() { return Value<uint64_t>(HW_PROPERTY_CPU_FEATURES); }
};

TEST_F(CpuFeaturesTest, VendorFromLeafZero)
{
    // The last row differs from the AMD text in the case of one letter, so it holds only if the
    // match covers all twelve characters and respects case.
    const std::pair<const char *, int32_t> cases[] = {{"GenuineIntel", CPU_VENDOR_INTEL},
                                                      {"AuthenticAMD", CPU_VENDOR_AMD},
                                                      {"CentaurHauls", CPU_VENDOR_OTHER},
                                                      {"AuthenticAMd", CPU_VENDOR_OTHER}};
    for (const auto &[vendor, expected] : cases) {
        SCOPED_TRACE(vendor);
        char text[13];
        // VendorLeaf takes an array of exactly 13 characters, and the pointer in the table no
        // longer carries that size. Each text has 12 characters, so the copy takes its terminator
        // too.
        std::memcpy(text, vendor, sizeof(text));
        g_FakeCpuidLeaves = {{0, VendorLeaf(1, text)}};
        Create();
        EXPECT_EQ(Value<int32_t>(HW_PROPERTY_CPU_VENDOR), expected);
        // A second manager cannot be created while this one exists, so each round has to destroy
        // its own before the next Create.
        DestroyHardwareInfoManager();
    }
}

// One CPUID bit at a time lights exactly its mask bit.
TEST_F(CpuFeaturesTest, EachSourceBitLightsItsMaskBit)
{
    // Builds a processor with a single feature bit set and compares the whole mask. Equality shows
    // both that the expected bit is lit and that no other one is.
    auto check = [this](const SourceBit &source, const char(&vendor)[13]) {
        SCOPED_TRACE(testing::Message() << "mask bit " << source.MaskBit << " " << vendor);
        CpuidRegisters registers{};
        uint32_t *target = source.Reg == EBX   ? &registers.Ebx
                           : source.Reg == ECX ? &registers.Ecx
                                               : &registers.Edx;
        *target = uint32_t(1) << source.Bit;
        // Both maxima are high enough for every leaf in the source tables, so gating cannot hide
        // the bit. Leaves left out of the map answer zeros and add nothing to the mask.
        g_FakeCpuidLeaves = {{0, VendorLeaf(7, vendor)},
                             {EXTENDED, CpuidRegisters{EXTENDED + 1, 0, 0, 0}},
                             {source.Leaf, registers}};
        Create();
        EXPECT_EQ(Mask(), uint64_t(1) << source.MaskBit);
        DestroyHardwareInfoManager();
    };
    for (const SourceBit &source : LEAF_1_SOURCES) {
        // Mask bit 9 comes from leaf 1 only when the processor is not AMD, so that entry runs as
        // Intel. The other leaf 1 bits are checked as AMD.
        check(source, source.MaskBit == 9 ? "GenuineIntel" : "AuthenticAMD");
    }
    for (const SourceBit &source : LEAF_7_SOURCES) {
        check(source, "GenuineIntel");
    }
    for (const SourceBit &source : EXTENDED_SOURCES) {
        check(source, "GenuineIntel");
    }
    for (const SourceBit &source : AMD_EXTENDED_SOURCES) {
        check(source, "AuthenticAMD");
    }
}

// One processor, given by vendor and both leaf maxima, with the complete mask expected from it.
struct GatingCase {
    const char *Vendor;
    uint32_t MaximumLeaf;
    uint32_t MaximumExtended;
    uint64_t Mask;
};

TEST_F(CpuFeaturesTest, LeavesAreReadOnlyWhenReported)
{
    const uint64_t leaf1 = MaskOf(LEAF_1_SOURCES);
    // On AMD, bit 9 must come from the extended leaf, so it is missing from leaf 1's share even
    // when the extended leaf is not reported.
    const uint64_t leaf1WithoutApic = MaskOf(LEAF_1_SOURCES, {9});
    const uint64_t leaf7 = MaskOf(LEAF_7_SOURCES);
    const uint64_t extended = MaskOf(EXTENDED_SOURCES);
    const uint64_t amdExtended = MaskOf(AMD_EXTENDED_SOURCES);
    // Each maximum is tried on both sides of its limit. With maximum leaf 6 the leaf 7 bits
    // vanish, with 0 those of leaf 1 go too, and an extended maximum of EXTENDED itself hides
    // EXTENDED + 1. Larger maxima such as 0x20 add nothing.
    const GatingCase cases[] = {
        {"GenuineIntel", 7, EXTENDED + 1, leaf1 | leaf7 | extended},
        {"CentaurHauls", 0x20, EXTENDED + 8, leaf1 | leaf7 | extended},
        {"AuthenticAMD", 0xD, EXTENDED + 0x20, leaf1WithoutApic | leaf7 | extended | amdExtended},
        {"GenuineIntel", 6, EXTENDED + 1, leaf1 | extended},
        {"GenuineIntel", 0, EXTENDED + 1, extended},
        {"GenuineIntel", 7, EXTENDED, leaf1 | leaf7},
        {"AuthenticAMD", 7, EXTENDED, leaf1WithoutApic | leaf7},
        {"AuthenticAMD", 0, EXTENDED + 1, extended | amdExtended},
        {"AuthenticAMD", 0, 0, 0},
    };
    for (const GatingCase &row : cases) {
        SCOPED_TRACE(testing::Message() << row.Vendor << " leaf " << row.MaximumLeaf << " extended 0x"
                                        << std::hex << row.MaximumExtended);
        char vendor[13];
        std::memcpy(vendor, row.Vendor, sizeof(vendor));
        Processor(vendor, row.MaximumLeaf, row.MaximumExtended);
        Create();
        EXPECT_EQ(Mask(), row.Mask);
        DestroyHardwareInfoManager();
    }
}

TEST_F(CpuFeaturesTest, SignatureIsLeafOneEaxWhenReported)
{
    g_FakeCpuidLeaves = {{0, VendorLeaf(1, "GenuineIntel")}, {1, CpuidRegisters{0x000A0655, 0, 0, 0}}};
    Create();
    EXPECT_EQ(Value<int32_t>(HW_PROPERTY_CPU_SIGNATURE), 0x000A0655);
    DestroyHardwareInfoManager();
    // Leaf 1 still holds the signature here, but leaf 0 now reports 0 as the highest leaf. The
    // answer must therefore be -1 and not the value in the table.
    g_FakeCpuidLeaves = {{0, VendorLeaf(0, "GenuineIntel")}, {1, CpuidRegisters{0x000A0655, 0, 0, 0}}};
    Create();
    EXPECT_EQ(Value<int32_t>(HW_PROPERTY_CPU_SIGNATURE), -1);
}

// Keys 10 to 18 copy mask bits 48, -, 49, 32, 60, 54, 5, 6, -: with every CPUID bit set the ones
// that have a source are 1, the others (no source, or always 0) stay 0.
TEST_F(CpuFeaturesTest, SingleByteKeysFollowTheMask)
{
    // Indexed by key minus 10. Keys 10, 12 and 13 get their bits from leaf 1 and keys 16 and 17
    // from leaf 7. Keys 14 and 15 stay 0 because mask bits 60 and 54 have no source.
    const uint8_t expected[] = {1, 0, 1, 1, 0, 0, 1, 1, 0};
    Processor("GenuineIntel", 7, EXTENDED + 1);
    Create();
    for (uint32_t key = HW_PROPERTY_HYPERVISOR; key <= HW_PROPERTY_RESERVED_18; ++key) {
        EXPECT_EQ(Value<uint8_t>(key), expected[key - HW_PROPERTY_HYPERVISOR]) << "key " << key;
    }
    DestroyHardwareInfoManager();
    // Leaf 7 is still the reported maximum, but leaves 1 and 7 are absent and answer zeros. This
    // shows that the ones above came from the feature bits and not from the leaf count.
    g_FakeCpuidLeaves = {{0, VendorLeaf(7, "GenuineIntel")}};
    Create();
    for (uint32_t key = HW_PROPERTY_HYPERVISOR; key <= HW_PROPERTY_RESERVED_18; ++key) {
        EXPECT_EQ(Value<uint8_t>(key), 0) << "key " << key;
    }
}

// The value of a "name : value" line of the first processor in /proc/cpuinfo.
std::string CpuInfoValue(const std::string &name)
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string key = line.substr(0, colon);
        // Names in /proc/cpuinfo are padded with tabs before the colon. For a name of blanks
        // alone, find_last_not_of gives npos, npos + 1 wraps to 0 and the whole key is erased.
        key.erase(key.find_last_not_of(" \t") + 1);
        if (key == name) {
            // Skips the colon and the space after it. A line that ends at its colon would put the
            // start past the end, where substr throws, so the position is limited to the line's
            // size.
            return line.substr(std::min(colon + 2, line.size()));
        }
    }
    return "";
}

// On this machine's processor the mask agrees with the kernel's flags, the vendor with its vendor
// and the signature with its family, model and stepping (decoded as the kernel decodes them).
TEST_F(CpuFeaturesTest, HostProcessorAgreesWithProcCpuinfo)
{
    std::istringstream words(CpuInfoValue("flags"));
    std::set<std::string> flags{std::istream_iterator<std::string>(words),
                                std::istream_iterator<std::string>()};
    // A missing file or flags line also gives an empty set. Stopping here avoids a mismatch for
    // every flag the processor has.
    ASSERT_FALSE(flags.empty());
    // Just CPUID comes from the host; the memory size and the SMBIOS paths remain the fixture's.
    m_Sources.Cpuid = HostHardwareSources().Cpuid;
    Create();
    uint64_t mask = Mask();
    for (const CpuInfoFlag &flag : CPUINFO_FLAGS) {
        // The set's count is 0 or 1, so the comparison works both ways: a mask bit without its
        // flag fails, and so does a flag without its mask bit.
        EXPECT_EQ(mask >> flag.MaskBit & 1, flags.count(flag.Name)) << flag.Name;
    }
    std::string vendor = CpuInfoValue("vendor_id");
    EXPECT_EQ(Value<int32_t>(HW_PROPERTY_CPU_VENDOR), vendor == "GenuineIntel"   ? CPU_VENDOR_INTEL
                                                      : vendor == "AuthenticAMD" ? CPU_VENDOR_AMD
                                                                                 : CPU_VENDOR_OTHER);
    // Made unsigned so that the shifts below bring in zeros. For example, 0x000A0655 gives family
    // 6, model 5 + (0xA << 4) = 165 and stepping 5.
    uint32_t signature = uint32_t(Value<int32_t>(HW_PROPERTY_CPU_SIGNATURE));
    uint32_t family = signature >> 8 & 0xF;
    // The extended family is added only when the base field is full: 0x00A20F10 gives 0xF + 0xA =
    // 25.
    if (family == 0xF) {
        family += signature >> 20 & 0xFF;
    }
    uint32_t model = signature >> 4 & 0xF;
    if (family >= 6) {
        model += (signature >> 16 & 0xF) << 4;
    }
    EXPECT_EQ(std::to_string(family), CpuInfoValue("cpu family"));
    EXPECT_EQ(std::to_string(model), CpuInfoValue("model"));
    EXPECT_EQ(std::to_string(signature & 0xF), CpuInfoValue("stepping"));
}
} // namespace
