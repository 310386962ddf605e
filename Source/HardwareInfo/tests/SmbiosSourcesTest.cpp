// Where the SMBIOS table comes from: the sysfs copy first, else physical memory through an EFI
// system table or the scan of the BIOS area, one row per source and per way it can fail.
#include <functional>

#include "HardwareTestSupport.h"
#include "HostServices.h"

namespace {
const std::string STRANGE_0001 = "SMBIOS Tables returned strange status: STATUS=0xC0000001";
const std::string QUERY_FAILED_0001 = "Failed to query SMBIOS data: STATUS=0xC0000001";
const std::string NOT_READ_0001 = "SMBIOS Tables could not be queried status: STATUS=0xC0000001";

enum Outcome { STANDARD_VALUES, NO_VALUES };

struct SourceCase {
    const char *Name;
    std::function<void(SmbiosFixture &)> Arrange;
    Outcome Expected;
    std::vector<std::string> Messages = {};
    bool ReportsEntryPoint = false;
};

uint16_t TableLength()
{
    return uint16_t(StandardTable().size());
}

// The standard table in physical memory at its usual address, and an entry point for it.
void TableInMemory(SmbiosFixture &fixture)
{
    fixture.WritePhysical(kTableAddress, StandardTable());
}

// OEM structures (type 128) that fill the first 0x10000 bytes of a table.
Bytes PaddingTo64KiB()
{
    Bytes padding;
    while (padding.size() < 0x10000) {
        Bytes oem = SmbiosStructureBytes(128, 200, {}, {});
        padding.insert(padding.end(), oem.begin(), oem.end());
    }
    return padding;
}

const SourceCase SOURCE_CASES[] = {
    {"SysfsEntryPoint32",
     [](SmbiosFixture &f) { f.WriteSysfs(EntryPoint32(TableLength(), 0), StandardTable()); },
     STANDARD_VALUES},
    // The declared size passes the table: the short read gives the size.
    {"SysfsEntryPoint64", [](SmbiosFixture &f) { f.WriteSysfs(EntryPoint64(0x2000, 0), StandardTable()); },
     STANDARD_VALUES},
    {"SysfsEntryPoint64TableCutAt0xFFFF",
     [](SmbiosFixture &f) {
         f.WriteSysfs(EntryPoint64(0x20000, 0), Concatenate({PaddingTo64KiB(), StandardTable()}));
     },
     NO_VALUES},
    {"SysfsEntryPointShorterThan24Bytes",
     [](SmbiosFixture &f) {
         Bytes entry = EntryPoint64(TableLength(), 0);
         entry.resize(23);
         f.WriteSysfs(entry, StandardTable());
     },
     NO_VALUES,
     {STRANGE_0001, QUERY_FAILED_0001}},
    {"SysfsEntryPoint32ShorterThan31Bytes",
     [](SmbiosFixture &f) {
         Bytes entry = EntryPoint32(TableLength(), 0);
         entry.resize(30);
         f.WriteSysfs(entry, StandardTable());
     },
     NO_VALUES,
     {STRANGE_0001, QUERY_FAILED_0001}},
    {"SysfsEntryPointWithoutAnchor",
     [](SmbiosFixture &f) {
         Bytes entry = EntryPoint32(TableLength(), 0);
         entry[1] = 'X';
         f.WriteSysfs(entry, StandardTable());
     },
     NO_VALUES,
     {},
     true},
    {"SysfsTableMissing",
     [](SmbiosFixture &f) { f.WriteSysfsEntryPoint(EntryPoint32(TableLength(), 0)); },
     NO_VALUES,
     {NOT_READ_0001, QUERY_FAILED_0001}},
    // The sysfs copy is used whenever its entry point exists, even when memory has a table.
    {"SysfsBeforePhysicalMemory",
     [](SmbiosFixture &f) {
         f.WriteSysfsEntryPoint(EntryPoint32(TableLength(), 0));
         f.WritePhysical(kBiosArea, EntryPoint32(TableLength(), kTableAddress));
         TableInMemory(f);
     },
     NO_VALUES,
     {NOT_READ_0001, QUERY_FAILED_0001}},
    {"NoSysfsAndNoPhysicalMemory", [](SmbiosFixture &) {}, NO_VALUES, {STRANGE_0001, QUERY_FAILED_0001}},
    {"ScanFindsEntryPoint32",
     [](SmbiosFixture &f) {
         f.WritePhysical(kBiosArea + 0x1230, EntryPoint32(TableLength(), kTableAddress));
         TableInMemory(f);
     },
     STANDARD_VALUES},
    // The last place the scan looks at.
    {"ScanFindsEntryPoint64AtOffset0xFFE0",
     [](SmbiosFixture &f) {
         f.WritePhysical(kBiosArea + 0xFFE0, EntryPoint64(TableLength(), kTableAddress));
         TableInMemory(f);
     },
     STANDARD_VALUES},
    {"ScanSkipsAnchorOffSixteenByteBoundary",
     [](SmbiosFixture &f) {
         f.WritePhysical(kBiosArea + 0x1238, EntryPoint32(TableLength(), kTableAddress));
         TableInMemory(f);
     },
     NO_VALUES},
    {"ScanFindsNothing", [](SmbiosFixture &f) { TableInMemory(f); }, NO_VALUES},
    {"ScanEntryPoint32WithWrongLengthByte",
     [](SmbiosFixture &f) {
         f.WritePhysical(kBiosArea, EntryPoint32(TableLength(), kTableAddress, 30));
         TableInMemory(f);
     },
     NO_VALUES,
     {"SMBIOS Tables returned strange status: STATUS=0xC0000004",
      "Failed to query SMBIOS data: STATUS=0xC0000004"}},
    {"ScanEntryPoint64WithWrongLengthByte",
     [](SmbiosFixture &f) {
         f.WritePhysical(kBiosArea, EntryPoint64(TableLength(), kTableAddress, 31));
         TableInMemory(f);
     },
     NO_VALUES,
     {"SMBIOS Tables returned strange status: STATUS=0xC0000004",
      "Failed to query SMBIOS data: STATUS=0xC0000004"}},
    {"ScanTableOutsidePhysicalMemory",
     [](SmbiosFixture &f) { f.WritePhysical(kBiosArea, EntryPoint32(TableLength(), 0x7FFF0000)); },
     NO_VALUES,
     {NOT_READ_0001, QUERY_FAILED_0001}},
    // Only a line named exactly SMBIOS or SMBIOS3 counts; the first one decides.
    {"EfiSystabHexadecimalAddress",
     [](SmbiosFixture &f) {
         f.WriteEfiSystab("ACPI20=0x7ffe0000\nSMBIOSX=0x1000\nSMBIOS=0x9e000\nSMBIOS3=0x9e100\n");
         f.WritePhysical(0x9e000, EntryPoint32(TableLength(), kTableAddress));
         TableInMemory(f);
     },
     STANDARD_VALUES},
    {"ProcSystabDecimalAddressOfEntryPoint64",
     [](SmbiosFixture &f) {
         f.WriteProcSystab("SMBIOS3=647424\n");
         f.WritePhysical(647424, EntryPoint64(TableLength(), kTableAddress));
         TableInMemory(f);
     },
     STANDARD_VALUES},
    // The EFI file decides when it exists, even without an SMBIOS line; the scan is not tried.
    {"EfiSystabWithoutSmbiosLine",
     [](SmbiosFixture &f) {
         f.WriteEfiSystab("ACPI20=0x7ffe0000\n");
         f.WriteProcSystab("SMBIOS=0x9e000\n");
         f.WritePhysical(0x9e000, EntryPoint32(TableLength(), kTableAddress));
         f.WritePhysical(kBiosArea, EntryPoint32(TableLength(), kTableAddress));
         TableInMemory(f);
     },
     NO_VALUES},
    {"SystabAddressZero",
     [](SmbiosFixture &f) {
         f.WriteEfiSystab("SMBIOS=0\n");
         f.WritePhysical(kBiosArea, EntryPoint32(TableLength(), kTableAddress));
         TableInMemory(f);
     },
     NO_VALUES},
    {"SystabAddressOutsidePhysicalMemory",
     [](SmbiosFixture &f) {
         f.WriteEfiSystab("SMBIOS=0x7ffe0000\n");
         TableInMemory(f);
     },
     NO_VALUES,
     {STRANGE_0001, QUERY_FAILED_0001}},
    {"SystabEntryPointWithoutAnchor",
     [](SmbiosFixture &f) {
         f.WriteEfiSystab("SMBIOS=0x9e000\n");
         f.WritePhysical(0x9e000, Bytes(31, 'x'));
         TableInMemory(f);
     },
     NO_VALUES,
     {},
     true},
    // An SMBIOS3 line leads to 24 bytes: a 32-bit anchor there is not a whole entry point.
    {"Systab64LineLeadingTo32BitEntryPoint",
     [](SmbiosFixture &f) {
         f.WriteEfiSystab("SMBIOS3=0x9e000\n");
         f.WritePhysical(0x9e000, EntryPoint32(TableLength(), kTableAddress));
         TableInMemory(f);
     },
     NO_VALUES,
     {},
     true},
};

class SmbiosSourceTest : public HardwareInfoTest, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(SmbiosSourceTest, ReadsTheTableOrLeavesTheValuesEmpty)
{
    const SourceCase &row = GetParam();
    row.Arrange(m_Smbios);
    Create();
    if (row.Expected == STANDARD_VALUES) {
        ExpectStandardValues();
    } else {
        ExpectNoSmbiosValues();
    }
    EXPECT_EQ(m_Trace.Messages(), row.Messages);
    if (row.ReportsEntryPoint) {
        ASSERT_EQ(m_ErrorManager->Reports.size(), 1u);
        const ReportedError &report = m_ErrorManager->Reports[0];
        EXPECT_EQ(report.Facility, 1051u);
        EXPECT_EQ(report.Status, MakeStatus(0xE0120009));
        EXPECT_EQ(report.FileId, 0u);
        EXPECT_EQ(report.Line, 1177u);
        EXPECT_EQ(report.Parameters[0] | report.Parameters[1] | report.Parameters[2], 0u);
    } else {
        EXPECT_TRUE(m_ErrorManager->Reports.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, SmbiosSourceTest, ::testing::ValuesIn(SOURCE_CASES),
                         [](const auto &info) { return std::string(info.param.Name); });

// Until the error manager exists, an entry point without anchor is only noted by the host
// service; the manager still starts.
TEST_F(HardwareInfoTest, EntryPointWithoutAnchorBeforeTheErrorManagerExists)
{
    InstallErrorManagerService(nullptr);
    Bytes entry = EntryPoint32(TableLength(), 0);
    entry[0] = '-';
    m_Smbios.WriteSysfs(entry, StandardTable());
    Create();
    ExpectNoSmbiosValues();
    EXPECT_EQ(m_Trace.Messages(), std::vector<std::string>{"GetErrorManager is not initialized yet."});
}
} // namespace
