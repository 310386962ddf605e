/*
 * Has the C library read its resolver settings again through res_init.
 */
#include "ResolverReload.h"

#include <resolv.h>

int ReloadResolverConfiguration()
{
    return res_init();
}
