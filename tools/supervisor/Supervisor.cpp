// tavrind: daemonises, holds the pid-file lock, runs the agent as its only child, forwards the
// termination and reload signals to it and restarts it after a death by a signal, unless the
// deaths come too quickly in a row. Everything it has to say goes to syslog.
#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "InstallPath.h"
#include "ServiceName.h"
#include "SupervisorOptions.h"

namespace {

constexpr const char *kPidFilePath = "/var/run/tavrind.pid";
// The agent's path under the install root, assembled at compile time from the one root constant.
constexpr auto kAgentPath = [] {
    constexpr size_t rootLength = std::size(INSTALL_ROOT_UTF8) - 1;
    std::array<char, rootLength + std::size(AGENT_SERVICE_NAME_UTF8)> path{};
    for (size_t i = 0; i < rootLength; i++) {
        path[i] = INSTALL_ROOT_UTF8[i];
    }
    for (size_t i = 0; i < std::size(AGENT_SERVICE_NAME_UTF8); i++) {
        path[rootLength + i] = AGENT_SERVICE_NAME_UTF8[i];
    }
    return path;
}();
constexpr int64_t kHundredNsPerSecond = 10'000'000;

int g_PidFile = -1;

[[noreturn]] void ExitSupervisor(int status)
{
    syslog(LOG_INFO, "exiting");
    if (g_PidFile >= 0) {
        lockf(g_PidFile, F_ULOCK, 0);
        close(g_PidFile);
    }
    std::exit(status);
}

// The raw monotonic clock in 100-ns units: immune to wall-clock steps and NTP slewing.
int64_t MonotonicNow()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return (int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec) / 100;
}

void OpenPidFile()
{
    g_PidFile = open(kPidFilePath, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (g_PidFile < 0) {
        syslog(LOG_ERR, "Couldn't open PID/lock file: %m");
        ExitSupervisor(EXIT_FAILURE);
    }
    if (lockf(g_PidFile, F_TLOCK, 0) != 0) {
        syslog(LOG_ERR, "Couldn't lock PID/lock file: %m");
        ExitSupervisor(EXIT_FAILURE);
    }
    // Emptied only once the lock is ours: a shorter process id must not leave digits of the
    // previous one behind, and a losing second supervisor must not touch the winner's file.
    if (ftruncate(g_PidFile, 0) != 0) {
        syslog(LOG_ERR, "Couldn't truncate PID/lock file: %m");
    }
    char text[32];
    int length = std::snprintf(text, sizeof(text), "%d\n", int(getpid()));
    if (pwrite(g_PidFile, text, size_t(length), 0) != length) {
        syslog(LOG_ERR, "Couldn't write PID/lock file: %m");
    }
}

[[noreturn]] void RunAgent(pid_t supervisor)
{
    // The agent must not outlive its supervisor. A supervisor that died before the death signal
    // was armed has already been replaced as parent, and the signal will never come.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != supervisor) {
        _exit(EXIT_FAILURE);
    }
    execl(kAgentPath.data(), AGENT_SERVICE_NAME_UTF8, static_cast<char *>(nullptr));
    syslog(LOG_ERR, "exec of tavrin-sensor failed: %m");
    _exit(EXIT_FAILURE);
}

enum class ChildOutcome { Running, Exited, Killed };

// Reports one state change of the child; the outcome tells the caller whether to keep waiting.
ChildOutcome ReapChild(pid_t child)
{
    int status = 0;
    if (waitpid(child, &status, WUNTRACED | WCONTINUED) < 0) {
        syslog(LOG_ERR, "waitpid on tavrin-sensor [%d] failed: %m", int(child));
        ExitSupervisor(EXIT_FAILURE);
    }
    if (WIFEXITED(status)) {
        syslog(LOG_INFO, "tavrin-sensor [%d] exited with status %d", int(child), WEXITSTATUS(status));
        return ChildOutcome::Exited;
    }
    if (WIFSTOPPED(status)) {
        syslog(LOG_INFO, "tavrin-sensor [%d] stopped by signal %s", int(child), strsignal(WSTOPSIG(status)));
        return ChildOutcome::Running;
    }
    if (WIFCONTINUED(status)) {
        syslog(LOG_INFO, "tavrin-sensor [%d] resumed", int(child));
        return ChildOutcome::Running;
    }
    syslog(LOG_INFO, "tavrin-sensor [%d] terminated by signal %s", int(child), strsignal(WTERMSIG(status)));
    return ChildOutcome::Killed;
}

// Waits for the child to end, forwarding signals meanwhile. Returns only when a signal killed
// it; an exit of its own ends the supervisor.
void SuperviseChild(pid_t child, const sigset_t &allSignals)
{
    for (;;) {
        int signal = 0;
        if (sigwait(&allSignals, &signal) != 0) {
            continue;
        }
        switch (signal) {
        case SIGHUP:
        case SIGINT:
        case SIGQUIT:
        case SIGTERM:
            kill(child, signal);
            break;
        case SIGCHLD:
            switch (ReapChild(child)) {
            case ChildOutcome::Exited:
                ExitSupervisor(EXIT_SUCCESS);
            case ChildOutcome::Killed:
                return;
            case ChildOutcome::Running:
                break;
            }
            break;
        default:
            break;
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    openlog("tavrind", LOG_PID | LOG_NDELAY, LOG_DAEMON);

    SupervisorOptions options;
    if (!ParseSupervisorOptions(argc, argv, &options)) {
        ExitSupervisor(EXIT_FAILURE);
    }
    if (daemon(0, 0) != 0) {
        syslog(LOG_ERR, "unable to daemonize: %m");
        ExitSupervisor(EXIT_FAILURE);
    }
    syslog(LOG_INFO, "starting");
    OpenPidFile();

    // An ignored SIGCHLD inherited from whoever started us would have the kernel reap the agent
    // without ever raising the signal, and its death would go unseen.
    signal(SIGCHLD, SIG_DFL);
    // The agent inherits the full mask across exec and sets its own.
    sigset_t allSignals;
    sigfillset(&allSignals);
    sigprocmask(SIG_SETMASK, &allSignals, nullptr);

    unsigned respawnCount = 0;
    const pid_t supervisor = getpid();
    while (respawnCount <= options.RespawnLimit) {
        pid_t child = fork();
        if (child < 0) {
            syslog(LOG_ERR, "Couldn't fork: %m");
            ExitSupervisor(EXIT_FAILURE);
        }
        if (child == 0) {
            RunAgent(supervisor);
        }
        int64_t started = MonotonicNow();
        SuperviseChild(child, allSignals);
        int64_t livedSeconds = (MonotonicNow() - started) / kHundredNsPerSecond;
        respawnCount = livedSeconds < int64_t(options.RespawnWindow) ? respawnCount + 1 : 1;
    }
    syslog(LOG_ERR, "Respawn count exceeded maximum");
    ExitSupervisor(EXIT_FAILURE);
}
