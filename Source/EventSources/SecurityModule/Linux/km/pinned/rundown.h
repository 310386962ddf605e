/*
 * The pinned module's rundown lock: forwarded hooks and probes enter it before they call into
 * the bound serviceable module (without blocking, but for the exec check); binding and
 * unbinding close it, which waits for those inside to leave.
 */
#ifndef TAVRIN_KM_PINNED_RUNDOWN_H
#define TAVRIN_KM_PINNED_RUNDOWN_H

#include "km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

int init_rundown(void);
void exit_rundown(void);
/* True when entered; false while closed. Never blocks. */
bool acquire_rundown(void);
/* Enters, waiting while a bind or unbind has it closed. Process context. */
void enter_rundown(void);
void release_rundown(void);
/* Closes the rundown and waits until no one is inside. */
void wait_for_rundown(void);
/* Opens it again after wait_for_rundown. */
void reinit_rundown(void);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_KM_PINNED_RUNDOWN_H */
