// Returns the text "current", where the earlier tree's Greeting yields "earlier".
const char *Greeting()
{
    return "current";
}
