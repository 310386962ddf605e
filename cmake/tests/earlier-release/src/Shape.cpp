/*
 * Returns the SIDES of whichever Shape.h the include path finds first.
 */
#include "Shape.h"

int ShapeSides()
{
    return SIDES;
}
