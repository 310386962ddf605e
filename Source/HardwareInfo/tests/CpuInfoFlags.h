// Feature-mask bits whose /proc/cpuinfo flag the kernel reports as CPUID does, so the flags line
// can serve as an oracle for them. Flags the kernel may clear on its own are left out: smep, pcid
// or x2apic after a boot option, mtrr and pdpe1gb in some virtual machines. Shared by the host
// test and the guest probe.
#pragma once

#include <cstdint>

struct CpuInfoFlag {
    uint32_t MaskBit;
    const char *Name;
};

inline constexpr CpuInfoFlag CPUINFO_FLAGS[] = {
    {8, "sep"},     {17, "pat"},  {18, "pae"},  {19, "pge"},        {21, "pse36"},  {24, "mmx"},
    {25, "sse"},    {26, "sse2"}, {27, "pni"},  {28, "ssse3"},      {29, "sse4_1"}, {30, "sse4_2"},
    {31, "fma"},    {32, "avx"},  {33, "bmi1"}, {34, "bmi2"},       {35, "avx2"},   {36, "avx512f"},
    {37, "sha_ni"}, {38, "aes"},  {39, "adx"},  {48, "hypervisor"},
};
