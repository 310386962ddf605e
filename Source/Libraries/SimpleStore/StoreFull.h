// What setting a new name answers when every record of the store is in use (StoreFull.cpp).
#pragma once

#include "Status.h"

STATUS RefuseNewNameInFullStore();
