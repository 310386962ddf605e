// Key tuples of u32 dimensions for the correlator tests, in 8-byte aligned memory the test keeps.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Tuple.h"

inline std::vector<uint64_t> MakeKey(uint16_t table, const std::vector<uint32_t> &values)
{
    std::vector<QvUnpackedValue> unpacked;
    for (const uint32_t &value : values) {
        unpacked.push_back(QvUnpackedValue{sizeof(value), &value});
    }
    uint32_t length = 0;
    EXPECT_EQ(QvTupleGetLength(uint16_t(values.size()), unpacked.data(), &length), STATUS_SUCCESS);
    std::vector<uint64_t> memory((length + 7) / 8);
    QvTupleBuild(memory.data(), length, table, uint16_t(values.size()), unpacked.data());
    return memory;
}

inline const QvTuple *TupleOf(const std::vector<uint64_t> &memory)
{
    return reinterpret_cast<const QvTuple *>(memory.data());
}
