#include "Shape.h"

int UserSides()
{
    return SIDES * 10;
}
