/*
 * Symbol lookup by name through the kernel's kallsyms_lookup_name, which is not exported to
 * modules: its address comes from a kprobe placed on it once at load.
 */
#ifndef TAVRIN_KM_PINNED_KERNEL_KALLSYMS_H
#define TAVRIN_KM_PINNED_KERNEL_KALLSYMS_H

/* 0, or -ENOENT when the lookup function cannot be found. */
int kallsyms_init(void);
/* Address of a kernel or module symbol (functions and data), or NULL. */
void *lookup_kernel_symbol_name(const char *name);

#endif /* TAVRIN_KM_PINNED_KERNEL_KALLSYMS_H */
