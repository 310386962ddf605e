/*
 * Supplies the fixed text "earlier", which this tree's Greeting passes on.
 */
#include "Salutation.h"

const char *Salutation()
{
    return "earlier";
}
