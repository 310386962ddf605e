// Checked size arithmetic: every operation stores the exact result, or 0xFFFFFFFF (all bits
// set for the 64-bit form) and returns 0xC0000095 when the result does not fit.
#pragma once

#include "RtlTypes.h"

inline STATUS RtlULongAdd(ULONG augend, ULONG addend, ULONG *result)
{
    if (__builtin_add_overflow(augend, addend, result)) {
        *result = ~ULONG(0);
        return STATUS_INTEGER_OVERFLOW;
    }
    return STATUS_SUCCESS;
}

inline STATUS RtlULongSub(ULONG minuend, ULONG subtrahend, ULONG *result)
{
    if (__builtin_sub_overflow(minuend, subtrahend, result)) {
        *result = ~ULONG(0);
        return STATUS_INTEGER_OVERFLOW;
    }
    return STATUS_SUCCESS;
}

inline STATUS RtlULongMult(ULONG multiplicand, ULONG multiplier, ULONG *result)
{
    if (__builtin_mul_overflow(multiplicand, multiplier, result)) {
        *result = ~ULONG(0);
        return STATUS_INTEGER_OVERFLOW;
    }
    return STATUS_SUCCESS;
}

inline STATUS RtlULongLongAdd(ULONGLONG augend, ULONGLONG addend, ULONGLONG *result)
{
    if (__builtin_add_overflow(augend, addend, result)) {
        *result = ~ULONGLONG(0);
        return STATUS_INTEGER_OVERFLOW;
    }
    return STATUS_SUCCESS;
}

// A 32-bit length plus a 64-bit amount, where the sum must still fit 32 bits.
inline STATUS RtlULongULongAdd(ULONG augend, ULONGLONG addend, ULONG *result)
{
    if (__builtin_add_overflow(augend, addend, result)) {
        *result = ~ULONG(0);
        return STATUS_INTEGER_OVERFLOW;
    }
    return STATUS_SUCCESS;
}
