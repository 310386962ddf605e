// Returns 1, so the product in Measure equals SIZE itself.
int SizeUnit()
{
    return 1;
}
