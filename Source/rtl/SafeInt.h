// Checked size arithmetic: every operation stores the exact result, or 0xFFFFFFFF (all bits
// set for the 64-bit form) and returns 0xC0000095 when the result does not fit.
#pragma once

#include "RtlTypes.h"

// What an operation returns once its builtin has stored the result and said whether it overflowed.
template <class Result> inline STATUS SafeIntResult(bool overflowed, Result *result)
{
    if (overflowed) {
        *result = ~Result(0);
        return STATUS_INTEGER_OVERFLOW;
    }
    return STATUS_SUCCESS;
}

inline STATUS RtlUShortAdd(USHORT augend, USHORT addend, USHORT *result)
{
    return SafeIntResult(__builtin_add_overflow(augend, addend, result), result);
}

inline STATUS RtlULongAdd(ULONG augend, ULONG addend, ULONG *result)
{
    return SafeIntResult(__builtin_add_overflow(augend, addend, result), result);
}

inline STATUS RtlULongSub(ULONG minuend, ULONG subtrahend, ULONG *result)
{
    return SafeIntResult(__builtin_sub_overflow(minuend, subtrahend, result), result);
}

inline STATUS RtlULongMult(ULONG multiplicand, ULONG multiplier, ULONG *result)
{
    return SafeIntResult(__builtin_mul_overflow(multiplicand, multiplier, result), result);
}

inline STATUS RtlULongLongAdd(ULONGLONG augend, ULONGLONG addend, ULONGLONG *result)
{
    return SafeIntResult(__builtin_add_overflow(augend, addend, result), result);
}

// A 32-bit length plus a 64-bit amount, where the sum must still fit 32 bits.
inline STATUS RtlULongULongAdd(ULONG augend, ULONGLONG addend, ULONG *result)
{
    return SafeIntResult(__builtin_add_overflow(augend, addend, result), result);
}
