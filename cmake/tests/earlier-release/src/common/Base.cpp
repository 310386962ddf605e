// Returns a constant 1 and includes nothing, so it compiles alone.
int BaseUnit()
{
    return 1;
}
