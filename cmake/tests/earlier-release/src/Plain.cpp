// Forwards to Greeting, so whichever definition is linked decides the text.
const char *Greeting();

const char *PlainGreeting()
{
    return Greeting();
}
