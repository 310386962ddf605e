// This release reports no grouping tags: the settings store is not read for them.
#include "ConfigurationLoadedActor.h"

STATUS ReadGroupTags(UNICODE_STRING *groupTags)
{
    *groupTags = {};
    return STATUS_SUCCESS;
}
