/*
 * The environment interface of the module cores, in one include. A core (rule engine,
 * parsers, tables) uses only these services, so that it builds both into a kernel module
 * (kernel/ implementations) and into a user-space library for unit tests under the
 * sanitizers (user/ implementation):
 *
 *   km_types.h      fixed-width types, errno values, byte order, BUILD_BUG_ON, KM_USER
 *   km_alloc.h      AllocatePool / AllocatePoolAtomicContext / FreePool with tags, statistics
 *   km_atomic.h     KmAtomic counters
 *   km_refcount.h   KmRefCount: saturating reference counts (refcount_t)
 *   km_lock.h       KmSpinLock, KmRwLock (bottom-half safe, non-sleeping)
 *   km_mutex.h      KmMutex (sleeping, for long process-context sections)
 *   km_rundown.h    KmRundown: entry into something its owner can close
 *   km_wait.h       KmInFlight: tasks inside a piece of code, wait until those in it left
 *   km_task.h       the calling task's ids
 *   km_rcu.h        publish/read of a read-mostly pointer without shared writes on the read side
 *   km_log.h        KmLogError/Warning/Info/Debug with the module's prefix
 *   km_time.h       wall-clock and raw monotonic nanoseconds
 *   km_uaccess.h    copies from and to the calling process's memory
 *   km_packet.h     header access to a packet
 *   km_privilege.h  KmCheckAdmin: who may use the /proc files
 *   km_sched.h      KmCondResched in long loops of process context
 *   km_sort.h       KmSort: the kernel's sort(), qsort in user space
 *   km_list.h       intrusive doubly linked lists
 *   km_bitmap.h     bitmaps: find the next clear bit, set, clear, test
 *   km_percpu_counter.h  counters bumped per CPU and summed on read
 *   km_text.h       bounded text for /proc reads, report lines to the log and a text
 */
#ifndef TAVRIN_KM_COMMON_KM_ENV_H
#define TAVRIN_KM_COMMON_KM_ENV_H

#include "km_types.h"
#include "km_alloc.h"
#include "km_atomic.h"
#include "km_refcount.h"
#include "km_lock.h"
#include "km_mutex.h"
#include "km_rundown.h"
#include "km_wait.h"
#include "km_task.h"
#include "km_rcu.h"
#include "km_log.h"
#include "km_time.h"
#include "km_uaccess.h"
#include "km_packet.h"
#include "km_privilege.h"
#include "km_sched.h"
#include "km_sort.h"
#include "km_list.h"
#include "km_bitmap.h"
#include "km_percpu_counter.h"
#include "km_text.h"

#endif /* TAVRIN_KM_COMMON_KM_ENV_H */
