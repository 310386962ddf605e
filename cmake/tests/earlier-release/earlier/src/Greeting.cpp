const char *Greeting()
{
    return "earlier";
}
