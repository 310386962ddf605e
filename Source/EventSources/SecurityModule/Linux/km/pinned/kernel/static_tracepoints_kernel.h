/*
 * The kernel side of the tracepoint probes (static_tracepoints.h): tracepoints found by name
 * and a trampoline per entry that forwards to the bound module's probe.
 */
#ifndef TAVRIN_KM_PINNED_KERNEL_STATIC_TRACEPOINTS_KERNEL_H
#define TAVRIN_KM_PINNED_KERNEL_STATIC_TRACEPOINTS_KERNEL_H

#include "../static_tracepoints.h"

extern const struct StaticTracepointOps StaticTracepointKernelOps;

#endif /* TAVRIN_KM_PINNED_KERNEL_STATIC_TRACEPOINTS_KERNEL_H */
