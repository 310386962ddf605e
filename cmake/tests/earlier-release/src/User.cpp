/*
 * Puts two headers' constants in one number: 4 and 1 give 41.
 */
#include "Limits.h"
#include "Shape.h"

int UserSides()
{
    return SIDES * 10 + EXTRA;
}
