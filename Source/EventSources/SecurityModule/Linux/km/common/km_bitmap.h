/*
 * Bitmaps for the module cores (the exec-id allocator): find the next clear bit, set, clear,
 * test. The caller serialises changes with its own lock.
 *
 * Kernel: find_next_zero_bit and the non-atomic __set_bit/__clear_bit. User space: the same
 * over arrays of unsigned long.
 */
#ifndef TAVRIN_KM_COMMON_KM_BITMAP_H
#define TAVRIN_KM_COMMON_KM_BITMAP_H

#include "km_types.h"

#define KM_BITS_PER_LONG (8 * sizeof(unsigned long))
/* Longs that hold `bits` bits. */
#define KM_BITMAP_LONGS(bits) \
	(((bits) + KM_BITS_PER_LONG - 1) / KM_BITS_PER_LONG)

#ifdef __KERNEL__
#include <linux/bitops.h>
#include <linux/find.h>

/* The first clear bit at or after `start` and below `size`; `size` when there is none. */
static inline size_t KmBitmap_FindNextZero(const unsigned long *bits,
					   size_t size, size_t start)
{
	return find_next_zero_bit(bits, size, start);
}

static inline void KmBitmap_Set(unsigned long *bits, size_t bit)
{
	__set_bit(bit, bits);
}

static inline void KmBitmap_Clear(unsigned long *bits, size_t bit)
{
	__clear_bit(bit, bits);
}

static inline bool KmBitmap_Test(const unsigned long *bits, size_t bit)
{
	return test_bit(bit, bits);
}
#else
static inline size_t KmBitmap_FindNextZero(const unsigned long *bits,
					   size_t size, size_t start)
{
	size_t bit = start;

	while (bit < size) {
		unsigned long clear = ~bits[bit / KM_BITS_PER_LONG] >>
				      (bit % KM_BITS_PER_LONG);

		if (clear) {
			bit += (size_t)__builtin_ctzl(clear);
			return bit < size ? bit : size;
		}
		bit = (bit / KM_BITS_PER_LONG + 1) * KM_BITS_PER_LONG;
	}
	return size;
}

static inline void KmBitmap_Set(unsigned long *bits, size_t bit)
{
	bits[bit / KM_BITS_PER_LONG] |= 1ul << (bit % KM_BITS_PER_LONG);
}

static inline void KmBitmap_Clear(unsigned long *bits, size_t bit)
{
	bits[bit / KM_BITS_PER_LONG] &= ~(1ul << (bit % KM_BITS_PER_LONG));
}

static inline bool KmBitmap_Test(const unsigned long *bits, size_t bit)
{
	return (bits[bit / KM_BITS_PER_LONG] >> (bit % KM_BITS_PER_LONG)) & 1;
}
#endif

#endif /* TAVRIN_KM_COMMON_KM_BITMAP_H */
