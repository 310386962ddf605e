// What the model's instances share besides the tag cache and what guards their records: set up
// with the first instance and torn down with the last, under the instance registry's lock.
#pragma once

void SetUpHandleLocks();
void TearDownHandleLocks();
