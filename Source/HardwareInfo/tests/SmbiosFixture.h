// Builds SMBIOS tables and the files through which the hardware information manager finds them:
// the sysfs entry point and table, a sparse 1 MiB file standing for physical memory (with an
// entry point in the BIOS area or at an address an EFI system table names), and the two system
// table files. Every file lives in a fresh temporary directory; a file not written is absent.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "HardwareSources.h"

using Bytes = std::vector<uint8_t>;

// One structure: a formatted area of `length` bytes (type, length, handle, then zeros with the
// given bytes set at their offsets), its strings and the empty string that ends them.
Bytes SmbiosStructureBytes(uint8_t type, uint8_t length, const std::map<uint8_t, uint8_t> &fields,
                           const std::vector<std::string> &strings);

// The usual structures, their string index bytes pointing at the strings given (in order; an
// empty text gives index 0, "no string").
Bytes BiosStructure(const std::string &vendor, const std::string &version, const std::string &date);
Bytes SystemStructure(uint8_t length, const std::string &manufacturer, const std::string &product,
                      const std::string &serial, const std::string &sku, const uint8_t (&uuid)[16]);
Bytes BaseboardStructure(const std::string &manufacturer, const std::string &product);
Bytes ChassisStructure(const std::string &manufacturer, uint8_t chassisType);
Bytes EndOfTable();

Bytes Concatenate(std::initializer_list<Bytes> parts);

// A table of types 0, 1 (length 27, so with a SKU), 2, 3 and 127 with the values below.
Bytes StandardTable();
inline constexpr char kBiosVendor[] = "Veld BIOS";
inline constexpr char kBiosVersion[] = "9.4.3";
inline constexpr char kBiosDate[] = "01/02/2024";
inline constexpr char kSystemManufacturer[] = "Veldmark Labs";
inline constexpr char kSystemProduct[] = "Probe Twenty";
inline constexpr char kSystemSerial[] = "SN-0020";
inline constexpr char kSystemSku[] = "SKU-20";
inline constexpr char kBoardManufacturer[] = "Board Works";
inline constexpr char kBoardProduct[] = "B-20";
inline constexpr char kChassisManufacturer[] = "Case Co";
inline constexpr uint8_t kChassisType = 0x17;
inline constexpr uint8_t kSystemUuid[16] = {0x04, 0x03, 0x02, 0x01, 0x06, 0x05, 0x08, 0x07,
                                            0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10};

// Entry points: the 31-byte 32-bit one ("_SM_") and the 24-byte 64-bit one ("_SM3_").
Bytes EntryPoint32(uint16_t tableLength, uint32_t address, uint8_t lengthByte = 31);
Bytes EntryPoint64(uint32_t tableSize, uint64_t address, uint8_t lengthByte = 24);

inline constexpr uint64_t kPhysicalMemorySize = 0x100000;
inline constexpr uint64_t kBiosArea = 0xF0000;
// Where tables go in the physical-memory file unless a test says otherwise.
inline constexpr uint64_t kTableAddress = 0x9F010;

class SmbiosFixture {
public:
    SmbiosFixture();
    ~SmbiosFixture();
    SmbiosFixture(const SmbiosFixture &) = delete;
    SmbiosFixture &operator=(const SmbiosFixture &) = delete;

    void WriteSysfs(const Bytes &entryPoint, const Bytes &table);
    void WriteSysfsEntryPoint(const Bytes &entryPoint);
    // Creates the sparse physical-memory file when missing, then writes the bytes at the address.
    void WritePhysical(uint64_t address, const Bytes &bytes);
    void WriteEfiSystab(const std::string &text);
    void WriteProcSystab(const std::string &text);

    // Sources reading only this fixture's files, with the given CPUID and memory routines; valid
    // while the fixture lives.
    HardwareSources Sources(void (*cpuid)(uint32_t, uint32_t, CpuidRegisters *),
                            bool (*totalMemory)(uint64_t *)) const;

private:
    std::string Path(const char *name) const;

    std::string m_Directory;
    std::string m_EntryPointPath;
    std::string m_TablePath;
    std::string m_MemoryPath;
    std::string m_EfiSystabPath;
    std::string m_ProcSystabPath;
};
