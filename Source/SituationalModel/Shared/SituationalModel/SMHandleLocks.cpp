// The storage guards records itself here (its partition locks), so the instances share no locks of
// their own.
#include "SMHandleLocks.h"

void SetUpHandleLocks() {}

void TearDownHandleLocks() {}
