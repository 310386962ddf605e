// The structure rules: which structure of a type counts, how long its formatted area must be for
// each value, how strings are found by index, and where the walk stops.
#include "HardwareTestSupport.h"

namespace {
class SmbiosStructureTest : public HardwareInfoTest {
protected:
    void CreateFromTable(const Bytes &table)
    {
        m_Smbios.WriteSysfs(EntryPoint32(uint16_t(table.size()), 0), table);
        Create();
    }
};

struct SystemLengthCase {
    uint8_t Length;
    bool HasStringsAndUuid;
    bool HasSku;
};

// An older system structure (length 25, before the SKU was added) has no SKU.
TEST_F(SmbiosStructureTest, SystemStructureLengthDecidesWhatIsTaken)
{
    const SystemLengthCase cases[] = {{8, false, false}, {23, false, false}, {24, true, false},
                                      {25, true, false}, {26, true, true},   {27, true, true}};
    for (const SystemLengthCase &row : cases) {
        SCOPED_TRACE(testing::Message() << "length " << int(row.Length));
        CreateFromTable(Concatenate(
            {SystemStructure(row.Length, "Maker", "Model", "Serial", "Sku", kSystemUuid), EndOfTable()}));
        EXPECT_EQ(String(HW_PROPERTY_SYSTEM_MANUFACTURER), row.HasStringsAndUuid ? "Maker" : "");
        EXPECT_EQ(String(HW_PROPERTY_SYSTEM_PRODUCT), row.HasStringsAndUuid ? "Model" : "");
        EXPECT_EQ(String(HW_PROPERTY_SYSTEM_SERIAL), row.HasStringsAndUuid ? "Serial" : "");
        EXPECT_EQ(String(HW_PROPERTY_SYSTEM_SKU), row.HasSku ? "Sku" : "");
        const uint8_t zeros[16] = {};
        EXPECT_EQ(std::memcmp(Property(HW_PROPERTY_SYSTEM_UUID, 16),
                              row.HasStringsAndUuid ? kSystemUuid : zeros, 16),
                  0);
        DestroyHardwareInfoManager();
    }
}

TEST_F(SmbiosStructureTest, ShortStructuresOfTheOtherTypesGiveNothing)
{
    CreateFromTable(Concatenate({SmbiosStructureBytes(0, 8, {{4, 1}, {5, 2}}, {"Vendor", "Version"}),
                                 SmbiosStructureBytes(2, 5, {{4, 1}}, {"Board"}),
                                 SmbiosStructureBytes(3, 5, {{4, 1}}, {"Case"}), EndOfTable()}));
    ExpectNoSmbiosValues();
}

TEST_F(SmbiosStructureTest, MinimalLengthsOfTheOtherTypesGiveTheirValues)
{
    CreateFromTable(Concatenate({SmbiosStructureBytes(0, 9, {{4, 1}, {5, 2}, {8, 3}}, {"V", "1", "D"}),
                                 SmbiosStructureBytes(2, 6, {{4, 1}, {5, 2}}, {"B", "P"}),
                                 SmbiosStructureBytes(3, 6, {{4, 1}, {5, 9}}, {"C"}), EndOfTable()}));
    EXPECT_EQ(String(HW_PROPERTY_BIOS_VENDOR), "V");
    EXPECT_EQ(String(HW_PROPERTY_BIOS_VERSION), "1");
    EXPECT_EQ(String(HW_PROPERTY_BIOS_RELEASE_DATE), "D");
    EXPECT_EQ(String(HW_PROPERTY_BOARD_MANUFACTURER), "B");
    EXPECT_EQ(String(HW_PROPERTY_BOARD_PRODUCT), "P");
    EXPECT_EQ(String(HW_PROPERTY_CHASSIS_MANUFACTURER), "C");
    EXPECT_EQ(Value<uint8_t>(HW_PROPERTY_CHASSIS_TYPE), 9);
}

// Index 0 and a structure without strings say "no string" quietly; an index past the last string
// is logged.
TEST_F(SmbiosStructureTest, MissingStrings)
{
    CreateFromTable(Concatenate({SmbiosStructureBytes(0, 24, {{4, 0}, {5, 3}, {8, 2}}, {"first", "second"}),
                                 SmbiosStructureBytes(2, 15, {{4, 1}, {5, 2}}, {}), EndOfTable()}));
    EXPECT_TRUE(StringIsEmpty(HW_PROPERTY_BIOS_VENDOR));
    EXPECT_TRUE(StringIsEmpty(HW_PROPERTY_BIOS_VERSION));
    EXPECT_EQ(String(HW_PROPERTY_BIOS_RELEASE_DATE), "second");
    EXPECT_TRUE(StringIsEmpty(HW_PROPERTY_BOARD_MANUFACTURER));
    EXPECT_TRUE(StringIsEmpty(HW_PROPERTY_BOARD_PRODUCT));
    EXPECT_EQ(m_Trace.Messages(), std::vector<std::string>{"String Index 3 was not found"});
}

TEST_F(SmbiosStructureTest, FirstStructureOfATypeCounts)
{
    CreateFromTable(
        Concatenate({BaseboardStructure("First", "One"), BaseboardStructure("Second", "Two"), EndOfTable()}));
    EXPECT_EQ(String(HW_PROPERTY_BOARD_MANUFACTURER), "First");
    EXPECT_EQ(String(HW_PROPERTY_BOARD_PRODUCT), "One");
}

struct WalkCase {
    const char *Name;
    Bytes Table;
};

// Whatever follows the BIOS structure is never reached: the system, board and chassis values stay
// empty, and the walk reads nothing past the table.
TEST_F(SmbiosStructureTest, WalkStops)
{
    const Bytes bios = BiosStructure("Vendor", "1.0", "");
    const Bytes rest = Concatenate({SystemStructure(27, "Maker", "Model", "Serial", "Sku", kSystemUuid),
                                    BaseboardStructure("Board", "B"), ChassisStructure("Case", 3)});
    Bytes overlong = SmbiosStructureBytes(1, 27, {}, {});
    overlong.resize(10);
    const WalkCase cases[] = {
        {"AtType127", Concatenate({bios, EndOfTable(), rest})},
        {"AtLengthBelow4",
         Concatenate({bios, SmbiosStructureBytes(5, 4, {}, {}), Bytes{5, 3, 0, 0, 0, 0}, rest})},
        {"AtFormattedAreaPassingTheEnd", Concatenate({bios, overlong})},
        {"AtFewerThanFourBytesLeft", Concatenate({bios, Bytes{1, 27, 0}})},
        {"AtStringsRunningPastTheEnd", Concatenate({bios, Bytes{9, 4, 0, 0, 'x', 'y'}})},
    };
    for (const WalkCase &row : cases) {
        SCOPED_TRACE(row.Name);
        CreateFromTable(row.Table);
        EXPECT_EQ(String(HW_PROPERTY_BIOS_VENDOR), "Vendor");
        EXPECT_EQ(String(HW_PROPERTY_BIOS_VERSION), "1.0");
        EXPECT_TRUE(StringIsEmpty(HW_PROPERTY_SYSTEM_MANUFACTURER));
        EXPECT_TRUE(StringIsEmpty(HW_PROPERTY_BOARD_MANUFACTURER));
        EXPECT_TRUE(StringIsEmpty(HW_PROPERTY_CHASSIS_MANUFACTURER));
        DestroyHardwareInfoManager();
    }
}

// The last byte of the table is made a NUL, so a string cut by the table's end ends there.
TEST_F(SmbiosStructureTest, StringsCutByTheTableEnd)
{
    Bytes table = SmbiosStructureBytes(0, 24, {{4, 1}, {5, 2}, {8, 3}}, {"Vendor", "Version"});
    table.resize(table.size() - 3); // ends in "Versio", without NULs
    CreateFromTable(table);
    EXPECT_EQ(String(HW_PROPERTY_BIOS_VENDOR), "Vendor");
    EXPECT_EQ(String(HW_PROPERTY_BIOS_VERSION), "Versi");
    EXPECT_TRUE(StringIsEmpty(HW_PROPERTY_BIOS_RELEASE_DATE));
    EXPECT_EQ(m_Trace.Messages(), std::vector<std::string>{"String Index 3 was not found"});
}

// Text that is not UTF-8 cannot be converted and leaves its property empty; the others are kept.
TEST_F(SmbiosStructureTest, UnconvertibleStringLeavesItsPropertyEmpty)
{
    CreateFromTable(Concatenate({BiosStructure("Caf\xC3\xA9", "\xC3\x28", "2024"), EndOfTable()}));
    const auto *vendor =
        static_cast<const UNICODE_STRING *>(Property(HW_PROPERTY_BIOS_VENDOR, sizeof(UNICODE_STRING)));
    ASSERT_EQ(vendor->Length, 8);
    EXPECT_EQ(vendor->Buffer[3], u'\u00e9');
    EXPECT_TRUE(StringIsEmpty(HW_PROPERTY_BIOS_VERSION));
    EXPECT_EQ(String(HW_PROPERTY_BIOS_RELEASE_DATE), "2024");
}

TEST_F(SmbiosStructureTest, EmptyTable)
{
    CreateFromTable({});
    ExpectNoSmbiosValues();
    EXPECT_EQ(m_Trace.Messages(), std::vector<std::string>{});
}
} // namespace
