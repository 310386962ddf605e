/*
 * Copies between the module and the memory of the process that reads or writes a /proc
 * file. Both return 0, or -EFAULT when any byte could not be copied (the destination may
 * then be partly written). They may sleep: never call them under a KmSpinLock, a KmRwLock or
 * inside a KmRcu read section.
 */
#ifndef TAVRIN_KM_COMMON_KM_UACCESS_H
#define TAVRIN_KM_COMMON_KM_UACCESS_H

#include "km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

int KmCopyFromUser(void *to, const void KM_USER *from, size_t length);
int KmCopyToUser(void KM_USER *to, const void *from, size_t length);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_KM_COMMON_KM_UACCESS_H */
