/*
 * Keeps the address resolved at init in a static pointer that later lookups call through; until
 * kallsyms_init succeeds, they log an error and return NULL.
 */
#include <linux/kprobes.h>

#include "km_log.h"
#include "kallsyms.h"

typedef unsigned long (*KallsymsLookupName)(const char *name);

static KallsymsLookupName s_KallsymsLookupName;

int kallsyms_init(void)
{
	struct kprobe probe = { .symbol_name = "kallsyms_lookup_name" };

	/* Registering resolves the name; the probe itself is not needed. */
	if (register_kprobe(&probe))
		return -ENOENT;
	s_KallsymsLookupName = (KallsymsLookupName)probe.addr;
	/* The kprobe is on this stack frame, so it must be unregistered before returning. */
	unregister_kprobe(&probe);
	return s_KallsymsLookupName ? 0 : -ENOENT;
}

void *lookup_kernel_symbol_name(const char *name)
{
	if (!s_KallsymsLookupName) {
		KmLogError("kallsyms_lookup_name not found; cannot look up %s",
			   name);
		return NULL;
	}
	return (void *)s_KallsymsLookupName(name);
}
