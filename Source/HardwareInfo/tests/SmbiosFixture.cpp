/*
 * Builds SMBIOS tables and entry points byte by byte and lays them out as files in a temporary
 * directory, so the table reader can run against them. The structure builders number their strings
 * and pass the result to one common function that lays out header, fields and strings. A test
 * joins structures into a table, wraps it with an entry point and writes both as sysfs files or at
 * addresses in a file that plays physical memory. The paths are fixed at construction, but a file
 * appears only when it is written, so an unwritten one acts as an absent source.
 */
#include "SmbiosFixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace {
void WriteFile(const std::string &path, const void *data, size_t size)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(static_cast<const char *>(data), std::streamsize(size));
    ASSERT_TRUE(file.good()) << path;
}

// Copies the value in the host's byte order, and through memcpy because the offset need not be
// aligned. The offset is not checked, so the vector must already be large enough.
template <class T> void Put(Bytes &bytes, size_t offset, T value)
{
    std::memcpy(bytes.data() + offset, &value, sizeof(value));
}

// String index bytes for the texts, numbering only the non-empty ones.
std::vector<std::string> NumberStrings(std::initializer_list<std::pair<uint8_t, std::string>> fields,
                                       std::map<uint8_t, uint8_t> &indexes)
{
    std::vector<std::string> strings;
    for (const auto &[offset, text] : fields) {
        if (!text.empty()) {
            strings.push_back(text);
            // SMBIOS string numbers start at 1 and 0 means no string, so the number is taken after
            // the push. With texts at offsets 4 and 8 and an empty one at 5, the indexes are 1 and
            // 2, and offset 5 stays 0.
            indexes[offset] = uint8_t(strings.size());
        }
    }
    return strings;
}
} // namespace

Bytes SmbiosStructureBytes(uint8_t type, uint8_t length, const std::map<uint8_t, uint8_t> &fields,
                           const std::vector<std::string> &strings)
{
    static uint16_t handle = 0;
    // The length covers the formatted area alone, not the strings after it, and must be at least 4
    // to hold the type, length and handle.
    Bytes bytes(length, 0);
    bytes[0] = type;
    bytes[1] = length;
    Put<uint16_t>(bytes, 2, handle++);
    for (const auto &[offset, value] : fields) {
        // The checked access throws when a field lies outside the formatted area, where a plain
        // index would write past the vector.
        bytes.at(offset) = value;
    }
    for (const std::string &text : strings) {
        bytes.insert(bytes.end(), text.begin(), text.end());
        bytes.push_back(0);
    }
    // A structure ends with two zero bytes. With strings, the last one's terminator is the first
    // of them; without strings, it has to be added here.
    if (strings.empty()) {
        bytes.push_back(0);
    }
    bytes.push_back(0);
    return bytes;
}

Bytes BiosStructure(const std::string &vendor, const std::string &version, const std::string &date)
{
    std::map<uint8_t, uint8_t> fields;
    std::vector<std::string> strings = NumberStrings({{4, vendor}, {5, version}, {8, date}}, fields);
    return SmbiosStructureBytes(0, 24, fields, strings);
}

Bytes SystemStructure(uint8_t length, const std::string &manufacturer, const std::string &product,
                      const std::string &serial, const std::string &sku, const uint8_t (&uuid)[16])
{
    std::map<uint8_t, uint8_t> fields;
    std::vector<std::string> strings =
        NumberStrings({{4, manufacturer}, {5, product}, {7, serial}, {25, sku}}, fields);
    for (uint8_t i = 0; i < 16; ++i) {
        // The UUID fills offsets 8 to 23, between the serial number's index at 7 and the SKU's at
        // 25.
        fields[uint8_t(8 + i)] = uuid[i];
    }
    // A structure too short for the SKU keeps its index byte out of the formatted area.
    fields.erase(fields.lower_bound(length), fields.end());
    return SmbiosStructureBytes(1, length, fields, strings);
}

Bytes BaseboardStructure(const std::string &manufacturer, const std::string &product)
{
    std::map<uint8_t, uint8_t> fields;
    std::vector<std::string> strings = NumberStrings({{4, manufacturer}, {5, product}}, fields);
    return SmbiosStructureBytes(2, 15, fields, strings);
}

Bytes ChassisStructure(const std::string &manufacturer, uint8_t chassisType)
{
    std::map<uint8_t, uint8_t> fields;
    std::vector<std::string> strings = NumberStrings({{4, manufacturer}}, fields);
    // Set after the strings are numbered because offset 5 holds a plain value and not a string
    // index.
    fields[5] = chassisType;
    return SmbiosStructureBytes(3, 21, fields, strings);
}

Bytes EndOfTable()
{
    // Type 127 marks the end of an SMBIOS table. It is a bare header of 4 bytes plus the two
    // closing zeros, 6 bytes in all.
    return SmbiosStructureBytes(127, 4, {}, {});
}

Bytes Concatenate(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

Bytes StandardTable()
{
    // The system structure is 27 bytes long so that the SKU index at offset 25 falls inside it; a
    // length of 25 or less would drop the index.
    return Concatenate(
        {BiosStructure(kBiosVendor, kBiosVersion, kBiosDate),
         SystemStructure(27, kSystemManufacturer, kSystemProduct, kSystemSerial, kSystemSku, kSystemUuid),
         BaseboardStructure(kBoardManufacturer, kBoardProduct),
         ChassisStructure(kChassisManufacturer, kChassisType), EndOfTable()});
}

Bytes EntryPoint32(uint16_t tableLength, uint32_t address, uint8_t lengthByte)
{
    // The entry is 31 bytes whatever lengthByte says, so a test can declare a wrong length. The
    // checksum bytes at offsets 4 and 21 stay 0.
    Bytes entry(31, 0);
    std::memcpy(entry.data(), "_SM_", 4);
    entry[5] = lengthByte;
    entry[6] = 2;
    entry[7] = 8;
    std::memcpy(entry.data() + 16, "_DMI_", 5);
    Put<uint16_t>(entry, 22, tableLength);
    Put<uint32_t>(entry, 24, address);
    return entry;
}

Bytes EntryPoint64(uint32_t tableSize, uint64_t address, uint8_t lengthByte)
{
    // The entry is 24 bytes whatever lengthByte says. The size field has 32 bits, so it can
    // declare a table larger than 0xFFFF bytes, which the 32-bit form cannot.
    Bytes entry(24, 0);
    std::memcpy(entry.data(), "_SM3_", 5);
    entry[6] = lengthByte;
    entry[7] = 3;
    entry[8] = 2;
    entry[10] = 1;
    Put<uint32_t>(entry, 12, tableSize);
    Put<uint64_t>(entry, 16, address);
    return entry;
}

SmbiosFixture::SmbiosFixture()
{
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char pattern[] = "/tmp/smbios-fixture-XXXXXX";
    char *made = mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    // After a failure the paths lead nowhere, so later writes fail their own checks.
    m_Directory = made != nullptr ? made : "/nonexistent";
    m_EntryPointPath = Path("smbios_entry_point");
    m_TablePath = Path("DMI");
    m_MemoryPath = Path("mem");
    m_EfiSystabPath = Path("efi-systab");
    m_ProcSystabPath = Path("proc-systab");
}

SmbiosFixture::~SmbiosFixture()
{
    std::error_code ignored;
    // The overload with an error code is used so that a failed removal does not throw out of the
    // destructor.
    std::filesystem::remove_all(m_Directory, ignored);
}

std::string SmbiosFixture::Path(const char *name) const
{
    return m_Directory + "/" + name;
}

void SmbiosFixture::WriteSysfs(const Bytes &entryPoint, const Bytes &table)
{
    WriteSysfsEntryPoint(entryPoint);
    WriteFile(m_TablePath, table.data(), table.size());
}

void SmbiosFixture::WriteSysfsEntryPoint(const Bytes &entryPoint)
{
    WriteFile(m_EntryPointPath, entryPoint.data(), entryPoint.size());
}

void SmbiosFixture::WritePhysical(uint64_t address, const Bytes &bytes)
{
    // Opened without truncation, so several writes add up: a test can place an entry point at one
    // address and its table at another.
    int fd = open(m_MemoryPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    struct stat status {};
    ASSERT_EQ(fstat(fd, &status), 0);
    // The first write extends the file to the full size. Addresses that were never written then
    // read as zeros and do not end in a short read.
    if (status.st_size == 0) {
        ASSERT_EQ(ftruncate(fd, off_t(kPhysicalMemorySize)), 0);
    }
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), off_t(address)), ssize_t(bytes.size()));
    close(fd);
}

void SmbiosFixture::WriteEfiSystab(const std::string &text)
{
    WriteFile(m_EfiSystabPath, text.data(), text.size());
}

void SmbiosFixture::WriteProcSystab(const std::string &text)
{
    WriteFile(m_ProcSystabPath, text.data(), text.size());
}

HardwareSources SmbiosFixture::Sources(void (*cpuid)(uint32_t, uint32_t, CpuidRegisters *),
                                       bool (*totalMemory)(uint64_t *)) const
{
    // The result borrows the fixture's path strings and must not be used after the fixture is
    // gone. The two systab paths are given with the EFI one first.
    return HardwareSources{cpuid,
                           totalMemory,
                           m_EntryPointPath.c_str(),
                           m_TablePath.c_str(),
                           m_MemoryPath.c_str(),
                           {m_EfiSystabPath.c_str(), m_ProcSystabPath.c_str()}};
}
