#include <cstdio>

const char *PlainGreeting();
int ShapeSides();
int UserSides();

int main()
{
    std::printf("%s %d %d\n", PlainGreeting(), ShapeSides(), UserSides());
    return 0;
}
