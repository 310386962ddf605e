/*
 * Base types of the environment the module cores are written against: fixed-width
 * integers, bool, size_t, errno values and the mem* functions, from the kernel's headers
 * inside a module and from the C library in the user-space build of the cores.
 *
 * Cores include only the km_*.h headers of this folder, never a kernel or libc header
 * directly, so that the same file compiles in both places.
 */
#ifndef TAVRIN_KM_COMMON_KM_TYPES_H
#define TAVRIN_KM_COMMON_KM_TYPES_H

#ifdef __KERNEL__
#include <linux/types.h>
#include <linux/errno.h>
#include <linux/stddef.h>
#include <linux/string.h>
#include <linux/build_bug.h>
#include <linux/limits.h>
#else
#include <errno.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/types.h>
/* Layout invariants are compile-time checks in both builds. */
#ifdef __cplusplus
#define BUILD_BUG_ON(cond) static_assert(!(cond), #cond)
#else
#define BUILD_BUG_ON(cond) _Static_assert(!(cond), #cond)
#endif
#endif

/* Marks a pointer into the writing or reading process's memory (see km_uaccess.h). */
#ifdef __KERNEL__
#define KM_USER __user
#else
#define KM_USER
#endif

/* Network to host byte order for values the cores must compare numerically. */
static inline uint16_t KmNetToHost16(uint16_t value)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	return __builtin_bswap16(value);
#else
	return value;
#endif
}

static inline uint16_t KmHostToNet16(uint16_t value)
{
	return KmNetToHost16(value);
}

static inline uint32_t KmNetToHost32(uint32_t value)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	return __builtin_bswap32(value);
#else
	return value;
#endif
}

static inline uint32_t KmHostToNet32(uint32_t value)
{
	return KmNetToHost32(value);
}

#endif /* TAVRIN_KM_COMMON_KM_TYPES_H */
