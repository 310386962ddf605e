// Forwards to Greeting, so linking it also needs a Greeting definition.
const char *Greeting();

const char *UnusedGreeting()
{
    return Greeting();
}
