// Reloads the C library's resolver configuration after a failed name lookup, so a changed
// /etc/resolv.conf takes effect. Kept apart because <resolv.h> defines a macro named STATUS.
#pragma once

// res_init's result: 0 on success, -1 with errno set.
int ReloadResolverConfiguration();
