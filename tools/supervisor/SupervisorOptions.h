// Command line of the supervisor: the respawn limit (-n) and the quick-death window (-t).
#pragma once

struct SupervisorOptions {
    unsigned RespawnLimit = 10;
    unsigned RespawnWindow = 10;
};

// Parses argv into options; on a malformed command line it logs why and returns false.
bool ParseSupervisorOptions(int argc, char **argv, SupervisorOptions *options);
