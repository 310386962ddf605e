// What CPUID tells of the processor: its vendor, the 64-bit feature mask (each mask bit copied
// from one CPUID bit) and its signature. A leaf is read only when the processor reports it.
#pragma once

#include <cstdint>

#include "HardwareSources.h"

struct CpuFacts {
    int32_t Vendor;    // CpuVendor
    uint64_t Features; // the feature mask
    int32_t Signature; // EAX of leaf 1, -1 without leaf 1
};

inline constexpr uint32_t CPU_FEATURE_SGX = 5;
inline constexpr uint32_t CPU_FEATURE_MPX = 6;
inline constexpr uint32_t CPU_FEATURE_AVX = 32;
inline constexpr uint32_t CPU_FEATURE_HYPERVISOR = 48;
inline constexpr uint32_t CPU_FEATURE_VMX = 49;
inline constexpr uint32_t CPU_FEATURE_BIT_54 = 54;
inline constexpr uint32_t CPU_FEATURE_BIT_60 = 60;

CpuFacts ReadCpuFacts(const HardwareSources &sources);
