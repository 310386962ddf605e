/*
 * Copying an exec's strings out of the new program's memory, page by page: the arguments
 * joined by single spaces, and the environment entries that begin with "LD_PRELOAD=", each
 * NUL-terminated. Both texts are cut to their buffers and NUL-terminated in their last used
 * byte; an empty text is "" with length 1. The pages come from a source the kernel layer
 * gives (the unit tests give pages of their own).
 */
#ifndef TAVRIN_KM_SERVICEABLE_EXEC_STRINGS_H
#define TAVRIN_KM_SERVICEABLE_EXEC_STRINGS_H

#include "km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define EXEC_STRINGS_ARGUMENT_TAG KM_POOL_TAG('E', 'a', 'r', 'g')
/* The largest argument (and environment) buffer. */
#define EXEC_STRINGS_MAX_SIZE 3096u
#define EXEC_STRINGS_LD_PRELOAD "LD_PRELOAD="
#define EXEC_STRINGS_LD_PRELOAD_LENGTH 11u
/* The kernel's -ERESTARTNOHAND: the exec is interrupted by a fatal signal. */
#define EXEC_STRINGS_STOPPED (-514)

/* The pages of the exec's string area. */
struct ExecStringSource {
	void *Context;
	size_t PageSize; /* a power of two */
	/*
	 * Makes the page at `pageAddress` readable at *page until ReleasePage: 0, -E2BIG or
	 * -EFAULT.
	 */
	int (*GetPage)(void *context, uint64_t pageAddress, const char **page);
	void (*ReleasePage)(void *context);
	/* Whether the walk must stop (a fatal signal is pending); may yield the processor. */
	bool (*MustStop)(void *context);
};

/*
 * Fills `arguments` with `argumentCount` strings from `address` on, then, when that
 * succeeded, `environment` with the LD_PRELOAD entries among the `environmentCount` strings
 * that follow. Lengths include the NUL; a skipped environment has length 0. 0, or the
 * walk's error (EXEC_STRINGS_STOPPED when stopped by a signal).
 */
int ExecStrings_Copy(const struct ExecStringSource *source, uint64_t address,
		     uint32_t argumentCount, uint32_t environmentCount,
		     char *arguments, size_t argumentCapacity,
		     size_t *argumentLength, char *environment,
		     size_t environmentCapacity, size_t *environmentLength);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_KM_SERVICEABLE_EXEC_STRINGS_H */
