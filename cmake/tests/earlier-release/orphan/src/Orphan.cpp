// Returns a constant 0 and needs no header or other function.
int Orphan()
{
    return 0;
}
