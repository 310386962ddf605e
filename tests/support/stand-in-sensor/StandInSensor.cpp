// A stand-in for the agent in system tests, installed as /opt/Veldmark/tavrin-sensor.
//
// Each start reads one line of /opt/Veldmark/stand-in.plan (line n for the n-th start, counted
// from the start lines already in the log) and acts on it:
//   wait                 behave like the agent's main thread: sigwait on every signal, log each,
//                        exit with the signal number on SIGINT/SIGTERM, abort on SIGQUIT
//   exit STATUS [MS]     exit with STATUS, after MS milliseconds
//   signal NUMBER [MS]   die by signal NUMBER, after MS milliseconds
//   stop                 stop itself (SIGSTOP); once continued, behave as "wait"
// A missing plan or line means "wait". Everything it sees goes to /opt/Veldmark/stand-in.log:
//   start pid=P ppid=Q argc=N argv0=NAME mask=full|partial
//   signal N
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr const char *kPlanPath = "/opt/Veldmark/stand-in.plan";
constexpr const char *kLogPath = "/opt/Veldmark/stand-in.log";

void Log(const std::string &line)
{
    int fd = open(kLogPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    std::string text = line + "\n";
    if (write(fd, text.data(), text.size()) < 0) {
        std::perror("stand-in log");
    }
    close(fd);
}

std::string ReadFile(const char *path)
{
    std::string text;
    if (FILE *file = std::fopen(path, "r")) {
        char chunk[512];
        size_t got;
        while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0) {
            text.append(chunk, got);
        }
        std::fclose(file);
    }
    return text;
}

size_t CountStarts()
{
    std::string log = ReadFile(kLogPath);
    size_t count = 0;
    for (size_t at = 0; (at = log.find("start ", at)) != std::string::npos; at += 6) {
        if (at == 0 || log[at - 1] == '\n') {
            ++count;
        }
    }
    return count;
}

std::string PlanLine(size_t index)
{
    std::string plan = ReadFile(kPlanPath);
    size_t begin = 0;
    for (size_t i = 0; i < index; ++i) {
        begin = plan.find('\n', begin);
        if (begin == std::string::npos) {
            return "wait";
        }
        ++begin;
    }
    std::string line = plan.substr(begin, plan.find('\n', begin) - begin);
    return line.empty() ? "wait" : line;
}

bool MaskIsFull()
{
    sigset_t current;
    sigprocmask(SIG_BLOCK, nullptr, &current);
    for (int signal = 1; signal < 32; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP && !sigismember(&current, signal)) {
            return false;
        }
    }
    return true;
}

[[noreturn]] void DieBySignal(int signal)
{
    // No core files from deliberate crashes.
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    _exit(99);
}

[[noreturn]] void WaitForSignals()
{
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    for (;;) {
        int signal = 0;
        if (sigwait(&all, &signal) != 0) {
            continue;
        }
        Log("signal " + std::to_string(signal));
        if (signal == SIGINT || signal == SIGTERM) {
            std::exit(signal);
        }
        if (signal == SIGQUIT) {
            DieBySignal(SIGABRT);
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    size_t index = CountStarts();
    Log("start pid=" + std::to_string(getpid()) + " ppid=" + std::to_string(getppid()) +
        " argc=" + std::to_string(argc) + " argv0=" + (argc > 0 ? argv[0] : "") +
        " mask=" + (MaskIsFull() ? "full" : "partial"));

    char action[32] = {};
    int value = 0;
    int delayMs = 0;
    std::string line = PlanLine(index);
    int fields = std::sscanf(line.c_str(), "%31s %d %d", action, &value, &delayMs);
    if (fields >= 2 && delayMs > 0) {
        usleep(useconds_t(delayMs) * 1000);
    }
    if (fields >= 2 && std::strcmp(action, "exit") == 0) {
        std::exit(value);
    }
    if (fields >= 2 && std::strcmp(action, "signal") == 0) {
        DieBySignal(value);
    }
    if (fields >= 1 && std::strcmp(action, "stop") == 0) {
        raise(SIGSTOP);
    }
    WaitForSignals();
}
