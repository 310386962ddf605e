/*
 * Creates the pass-all filter and turns a null allocation into a status.
 */
#include "PassFilter.h"

STATUS PassFilterFactory(ComponentContext *owner, IObject **object)
{
    auto *filter = new PassFilter(owner);
    *object = filter;
    return filter != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}
