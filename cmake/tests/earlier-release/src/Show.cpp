/*
 * Prints one line whose values show which sources and headers were built.
 */
#include <cstdio>

const char *PlainGreeting();
int ShapeSides();
int UserSides();
int Measure();

int main()
{
    std::printf("%s %d %d %d\n", PlainGreeting(), ShapeSides(), UserSides(), Measure());
    return 0;
}
