// Signals the agent by running pkill. The program and its arguments are fixed and it is started
// directly, without a shell and with a fixed search path, so nothing from the command line or
// the environment can change what runs.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ControlHandlers.h"

namespace {

constexpr const char *PKILL_PATH = "/usr/bin/pkill";

// Starts pkill; returns its pid, or -1 with errno set when it could not run. An exec failure in
// the child travels back through a close-on-exec pipe.
pid_t StartPkill()
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        return -1;
    }
    pid_t child = fork();
    if (child == 0) {
        char *const argv[] = {const_cast<char *>("pkill"), const_cast<char *>("-SIGHUP"),
                              const_cast<char *>("tavrin-sensor"), nullptr};
        char *const envp[] = {const_cast<char *>("PATH=/usr/bin:/bin"), nullptr};
        execve(PKILL_PATH, argv, envp);
        int error = errno;
        (void)!write(report[1], &error, sizeof(error));
        _exit(127);
    }
    int error = errno;
    close(report[1]);
    if (child < 0) {
        close(report[0]);
        errno = error;
        return -1;
    }
    ssize_t got;
    do {
        got = read(report[0], &error, sizeof(error));
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == ssize_t(sizeof(error))) {
        waitpid(child, nullptr, 0);
        errno = error;
        return -1;
    }
    return child;
}

} // namespace

void SendSighupToSensor()
{
    pid_t child = StartPkill();
    int status = 0;
    pid_t waited = -1;
    if (child > 0) {
        do {
            waited = waitpid(child, &status, 0);
        } while (waited < 0 && errno == EINTR);
    }
    if (waited < 0) {
        std::fprintf(stderr, "Failed to send SIGHUP to tavrin-sensor (%s)\n", std::strerror(errno));
        return;
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (code != 0) {
        std::fprintf(stderr, "Failed to send SIGHUP to tavrin-sensor: %d\n", code);
    }
}
