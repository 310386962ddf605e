/*
 * Combines a header's constant with a linked function: 7 * 1 is 7.
 */
#include "Size.h"

int Measure()
{
    return SIZE * SizeUnit();
}
