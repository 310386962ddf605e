/*
 * Passes on the text Salutation returns and holds none itself.
 */
#include "Salutation.h"

const char *Greeting()
{
    return Salutation();
}
