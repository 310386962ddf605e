// What the hardware information tests share: a CPU whose CPUID answers come from a table, a
// memory size that can fail, an error manager that records reports, and a fixture that makes the
// process's manager over an SMBIOS fixture and reads its properties back.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "HardwareInfoManager.h"
#include "IErrorManager.h"
#include "SmbiosFixture.h"
#include "TraceLogCapture.h"

// Leaf → registers; a leaf not in the table answers zeros.
extern std::map<uint32_t, CpuidRegisters> g_FakeCpuidLeaves;
void FakeCpuid(uint32_t leaf, uint32_t subleaf, CpuidRegisters *registers);

// What the fake memory query answers.
extern bool g_FakeMemoryAvailable;
extern uint64_t g_FakeMemoryBytes;
bool FakeTotalMemory(uint64_t *bytes);

// The registers of leaf 0 for a maximum leaf and a vendor text of 12 characters.
CpuidRegisters VendorLeaf(uint32_t maximumLeaf, const char (&vendor)[13]);

struct ReportedError {
    uint32_t Facility;
    STATUS Status;
    uint32_t FileId;
    uint32_t Line;
    uint64_t Parameters[3];
};

class RecordingErrorManager : public Implements<IErrorManager> {
public:
    RecordingErrorManager() : ObjectBase(nullptr) {}
    uint32_t ReportError(uint32_t facility, STATUS status, uint32_t fileId, uint32_t line,
                         uint64_t parameter1, uint64_t parameter2, uint64_t parameter3) override;
    void LogError(uint32_t, uint32_t, const char *, ...) override {}
    void LogErrorV(uint32_t, uint32_t, const char *, va_list) override {}
    STATUS SetConfiguration(const void *, size_t) override { return STATUS_NOT_IMPLEMENTED; }

    std::vector<ReportedError> Reports;
};

class HardwareInfoTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Makes the process's manager over the fixture's files.
    void Create();
    // Fails the test unless the property has exactly this size.
    const void *Property(uint32_t key, uint64_t size);
    std::string String(uint32_t key);
    bool StringIsEmpty(uint32_t key);
    template <class T> T Value(uint32_t key) { return *static_cast<const T *>(Property(key, sizeof(T))); }
    // Key 28 holds this many bytes; in 8103 it is not in the table.
    void ExpectTotalMemory(uint64_t bytes);

    // The seven SMBIOS strings and facts of the standard table, or all empty.
    void ExpectStandardValues();
    void ExpectNoSmbiosValues();

    TraceLogCapture m_Trace{TRACE_DEBUG};
    SmbiosFixture m_Smbios;
    HardwareSources m_Sources{};
    HardwareInfoManager *m_Manager = nullptr;
    RecordingErrorManager *m_ErrorManager = nullptr;
    int32_t m_LiveAtStart = 0;
};
