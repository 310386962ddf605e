/*
 * guest_probe: the guest scripts' precise instrument. Exact byte writes and single read()
 * calls on /proc files (a shell's echo and cat may split, retry or add bytes), and loopback
 * traffic probes that answer within a bounded time whether packets get through.
 *
 *   guest_probe write FILE HEX      one write() of the bytes; prints its result or -errno
 *   guest_probe pwrite FILE OFFSET HEX
 *                                   one pwrite() of the bytes at OFFSET; prints the same
 *   guest_probe read FILE SIZE      one read() into SIZE bytes; prints "RESULT HEX"
 *   guest_probe tcp ADDR PORT [from SOURCE]
 *                                   listen on ADDR:PORT, connect, accept and pass a
 *                                   message; prints "connected" or "failed". With "from"
 *                                   the client is bound to the address SOURCE first.
 *   guest_probe udp ADDR PORT [options | size BYTES | from SOURCE]
 *                                   bind ADDR:PORT, send it a datagram; prints "received"
 *                                   or "dropped". With "options" the datagram carries IP
 *                                   options (IPv4) or a destination-options extension
 *                                   header (IPv6) between the IP and UDP headers; with
 *                                   "size" it carries BYTES bytes (more than the MTU:
 *                                   fragments); with "from" it is sent from the address
 *                                   SOURCE.
 *   guest_probe udp-via SENDER_PID RECEIVER_PID ADDR PORT
 *                                   the same, the receiver bound in the network namespace
 *                                   of RECEIVER_PID and the sender in that of SENDER_PID
 *   guest_probe udp-stream ADDR PORT SOURCE STOPFILE
 *                                   bind ADDR:PORT and send it a datagram from SOURCE every
 *                                   millisecond until STOPFILE exists; prints "sent N
 *                                   received M" (a send dropped on the way out counts as sent)
 *   guest_probe rules FILE COUNT    one write() of a rules buffer of COUNT allow rules, each
 *                                   for its own IPv4 address range; prints the result
 *   guest_probe unix PATH           bind, listen, connect and accept on a Unix-domain socket
 *                                   at PATH; prints "connected" or "failed"
 *   guest_probe sockets ADDR PORT   each socket call network telemetry counts, blocking and
 *                                   once: bind and listen on ADDR:PORT, a connect to it and its
 *                                   accept, then a connect to PORT + 1, where nothing listens;
 *                                   prints "done" when all but the last succeeded and the last
 *                                   was refused, else "failed"
 *   guest_probe as-nonadmin COMMAND...
 *                                   runs COMMAND (a command of this program, or a program
 *                                   given by its path) as root without CAP_SYS_ADMIN (dropped
 *                                   from every set and the bounding set), as root in a
 *                                   container is: other capabilities, CAP_DAC_OVERRIDE
 *                                   included, stay.
 *   guest_probe as-nonadmin-net COMMAND...
 *                                   the same without CAP_NET_ADMIN (CAP_SYS_ADMIN kept)
 *
 * Process helpers of the exec-context suites (none of them execs anything it is not told to):
 *   guest_probe noop                exits at once
 *   guest_probe wait FILE           exits once FILE exists
 *   guest_probe exec PROGRAM ARG... execs PROGRAM (a second exec of the same process)
 *   guest_probe badexec FILE        an exec of FILE that fails after its checks (no binary
 *                                   format takes it); prints -errno and exits
 *   guest_probe tree FILE N         forks N children that each fork a grandchild, none of
 *                                   them exec'ing; writes every pid of the tree (its own
 *                                   first) to FILE, then all wait to be killed
 *   guest_probe lineage FILE N      from one process and with no other exec between: runs
 *                                   noop, starts a tree (FILE, N), runs noop again once the
 *                                   tree is up, and prints the three pids "NOOP TREE NOOP"
 *   guest_probe dead PID...         prints how many of the pids are gone or zombies
 *   guest_probe storm FILE W N [PROGRAM ARG...]
 *                                   W workers each fork N children, which each start a
 *                                   thread that ends and one that stays, then exec PROGRAM
 *                                   with its arguments (/bin/true by default); writes every
 *                                   child's pid to FILE and prints the count
 *   guest_probe execloop PROGRAM N [touch]
 *                                   runs "PROGRAM noop" N times, one after the other (with
 *                                   touch: changing PROGRAM's change time before each run);
 *                                   prints the nanoseconds taken, how many runs failed, and
 *                                   the median and 90th percentile of one run's nanoseconds
 *
 * Built statically so the guest needs no C library.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define PROBE_TIMEOUT_MS 2000

static int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* One write() of `length` bytes; prints its result or -errno. */
/* One write() of the bytes, or a pwrite() at `offset` when it is not negative. */
static int WriteBytes(const char *path, const unsigned char *bytes, size_t length, off_t offset)
{
    ssize_t result;
    int fd = open(path, O_WRONLY);

    if (fd < 0) {
        printf("open-failed %d\n", -errno);
        return 1;
    }
    result = offset < 0 ? write(fd, bytes, length) : pwrite(fd, bytes, length, offset);
    printf("%zd\n", result < 0 ? (ssize_t)-errno : result);
    close(fd);
    return 0;
}

static int WriteCommand(const char *path, const char *hex, off_t offset)
{
    size_t length = strlen(hex) / 2;
    unsigned char *bytes = malloc(length ? length : 1);
    int result;
    size_t i;

    if (!bytes || strlen(hex) % 2 != 0)
        return 2;
    for (i = 0; i < length; i++) {
        int high = HexValue(hex[2 * i]), low = HexValue(hex[2 * i + 1]);

        if (high < 0 || low < 0)
            return 2;
        bytes[i] = (unsigned char)(high << 4 | low);
    }
    result = WriteBytes(path, bytes, length, offset);
    free(bytes);
    return (int)result;
}

/* Little-endian stores into a rules buffer. */
static void Put32(unsigned char *at, uint32_t value)
{
    at[0] = (unsigned char)value;
    at[1] = (unsigned char)(value >> 8);
    at[2] = (unsigned char)(value >> 16);
    at[3] = (unsigned char)(value >> 24);
}

/* Rules of the whitelist's shape: allow to 10.0.0.0/8 cut into COUNT ranges, both ways. */
static int RulesCommand(const char *path, const char *countText)
{
    uint32_t count = (uint32_t)strtoul(countText, NULL, 10), i;
    size_t length = 8 + (size_t)96 * count;
    unsigned char *buffer = calloc(length, 1);
    int status;

    if (!buffer)
        return 2;
    Put32(buffer, 1);
    Put32(buffer + 4, count);
    for (i = 0; i < count; i++) {
        unsigned char *rule = buffer + 8 + (size_t)96 * i;
        uint32_t range = i / 2;

        rule[48] = 10; /* remote address 10.x.y.0/24 */
        rule[49] = (unsigned char)(range >> 8);
        rule[50] = (unsigned char)range;
        rule[64] = rule[65] = rule[66] = 0xFF; /* remote mask 255.255.255.0 */
        Put32(rule + 80, 0);                   /* allow */
        rule[88] = 2;                          /* IPv4 */
        rule[91] = (unsigned char)(i % 2);     /* inbound, outbound */
    }
    status = WriteBytes(path, buffer, length, -1);
    free(buffer);
    return status;
}

static int ReadCommand(const char *path, const char *sizeText)
{
    size_t size = strtoul(sizeText, NULL, 10);
    unsigned char *bytes = malloc(size ? size : 1);
    ssize_t result;
    ssize_t i;
    int fd;

    if (!bytes)
        return 2;
    fd = open(path, O_RDONLY);
    if (fd < 0) {
        printf("open-failed %d\n", -errno);
        return 1;
    }
    result = read(fd, bytes, size);
    printf("%zd ", result < 0 ? (ssize_t)-errno : result);
    for (i = 0; i < result; i++)
        printf("%02x", bytes[i]);
    printf("\n");
    close(fd);
    free(bytes);
    return 0;
}

/* Address of ADDR (IPv4 or IPv6 text) and PORT; returns its length, 0 when invalid. */
static socklen_t ParseAddress(const char *text, const char *port, struct sockaddr_storage *address)
{
    struct sockaddr_in *v4 = (struct sockaddr_in *)address;
    struct sockaddr_in6 *v6 = (struct sockaddr_in6 *)address;

    memset(address, 0, sizeof(*address));
    if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons((unsigned short)atoi(port));
        return sizeof(*v4);
    }
    if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons((unsigned short)atoi(port));
        return sizeof(*v6);
    }
    return 0;
}

static int Readable(int fd)
{
    struct pollfd p = {.fd = fd, .events = POLLIN};

    return poll(&p, 1, PROBE_TIMEOUT_MS) == 1 && (p.revents & POLLIN);
}

static int Connected(int fd)
{
    struct pollfd p = {.fd = fd, .events = POLLOUT};
    int error = 0;
    socklen_t length = sizeof(error);

    if (poll(&p, 1, PROBE_TIMEOUT_MS) != 1)
        return 0;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    return error == 0;
}

/* Binds the socket to the address SOURCE (any port); 0 on success, also for no SOURCE. */
static int BindSource(int fd, const char *source)
{
    struct sockaddr_storage address;
    socklen_t length;

    if (!source)
        return 0;
    length = ParseAddress(source, "0", &address);
    return length ? bind(fd, (struct sockaddr *)&address, length) : -1;
}

static int TcpCommand(const char *text, const char *port, const char *source)
{
    struct sockaddr_storage address;
    socklen_t length = ParseAddress(text, port, &address);
    int on = 1, listener, client, server = -1, ok = 0;
    char message[8] = {0};

    if (!length)
        return 2;
    listener = socket(address.ss_family, SOCK_STREAM, 0);
    client = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (bind(listener, (struct sockaddr *)&address, length) != 0 || listen(listener, 1) != 0)
        goto out;
    if (BindSource(client, source) != 0) {
        printf("bind-failed\n");
        goto cleanup;
    }
    if (connect(client, (struct sockaddr *)&address, length) != 0 && errno != EINPROGRESS)
        goto out;
    if (!Connected(client) || !Readable(listener))
        goto out;
    server = accept(listener, NULL, NULL);
    if (server < 0 || send(client, "probe", 5, 0) != 5 || !Readable(server) ||
        recv(server, message, 5, 0) != 5)
        goto out;
    ok = memcmp(message, "probe", 5) == 0;
out:
    printf("%s\n", ok ? "connected" : "failed");
cleanup:
    if (server >= 0)
        close(server);
    close(client);
    close(listener);
    return 0;
}

static int SocketsCommand(const char *text, const char *port)
{
    struct sockaddr_storage address, closed;
    socklen_t length = ParseAddress(text, port, &address);
    char next[16];
    int on = 1, listener, client, refused, server = -1, ok = 0;

    snprintf(next, sizeof(next), "%lu", strtoul(port, NULL, 10) + 1);
    if (!length || ParseAddress(text, next, &closed) != length)
        return 2;
    listener = socket(address.ss_family, SOCK_STREAM, 0);
    client = socket(address.ss_family, SOCK_STREAM, 0);
    refused = socket(address.ss_family, SOCK_STREAM, 0);
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (bind(listener, (struct sockaddr *)&address, length) == 0 && listen(listener, 1) == 0 &&
        connect(client, (struct sockaddr *)&address, length) == 0) {
        server = accept(listener, NULL, NULL);
        ok =
            server >= 0 && connect(refused, (struct sockaddr *)&closed, length) != 0 && errno == ECONNREFUSED;
    }
    printf("%s\n", ok ? "done" : "failed");
    if (server >= 0)
        close(server);
    close(refused);
    close(client);
    close(listener);
    return 0;
}

/* Makes the socket's datagrams carry 4 bytes of IPv4 options or an 8-byte IPv6
 * destination-options header (padding only). */
static int AddHeaderOptions(int fd, int family)
{
    static const unsigned char ipv4Options[4] = {1, 1, 1, 0};                 /* NOP NOP NOP EOL */
    static const unsigned char ipv6DestOptions[8] = {0, 0, 1, 4, 0, 0, 0, 0}; /* PadN */

    if (family == AF_INET)
        return setsockopt(fd, IPPROTO_IP, IP_OPTIONS, ipv4Options, sizeof(ipv4Options));
    return setsockopt(fd, IPPROTO_IPV6, IPV6_DSTOPTS, ipv6DestOptions, sizeof(ipv6DestOptions));
}

/* Enters the network namespace of process `pid` (for the sockets made after). */
static int EnterNetworkNamespace(const char *pid)
{
    char path[64];
    int fd, ok;

    snprintf(path, sizeof(path), "/proc/%s/ns/net", pid);
    fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    ok = setns(fd, CLONE_NEWNET);
    close(fd);
    return ok;
}

struct UdpProbe {
    int withOptions;
    size_t size;           /* bytes of the datagram: "probe" repeated */
    const char *senderPid; /* namespaces, or NULL for the probe's own */
    const char *receiverPid;
    const char *source; /* the sender's address, or NULL for the kernel's choice */
};

static int UdpCommand(const char *text, const char *port, const struct UdpProbe *probe)
{
    struct sockaddr_storage address;
    socklen_t length = ParseAddress(text, port, &address);
    size_t size = probe->size ? probe->size : 5, i;
    char *message = malloc(size), *received = malloc(size + 1);
    int receiver = -1, sender = -1;
    const char *outcome = "dropped";

    if (!length || !message || !received)
        return 2;
    for (i = 0; i < size; i++)
        message[i] = "probe"[i % 5];
    if (probe->receiverPid && EnterNetworkNamespace(probe->receiverPid) != 0) {
        outcome = "setns-failed";
        goto out;
    }
    receiver = socket(address.ss_family, SOCK_DGRAM, 0);
    if (probe->senderPid && EnterNetworkNamespace(probe->senderPid) != 0) {
        outcome = "setns-failed";
        goto out;
    }
    sender = socket(address.ss_family, SOCK_DGRAM, 0);
    if (bind(receiver, (struct sockaddr *)&address, length) != 0 || BindSource(sender, probe->source) != 0) {
        outcome = "bind-failed";
    } else if (probe->withOptions && AddHeaderOptions(sender, address.ss_family) != 0) {
        outcome = "options-failed";
    } else if (sendto(sender, message, size, 0, (struct sockaddr *)&address, length) != (ssize_t)size) {
        /* A drop on the way out fails the send with EPERM; anything else is a fault. */
        if (errno != EPERM)
            outcome = "send-failed";
    } else if (Readable(receiver) && recv(receiver, received, size + 1, 0) == (ssize_t)size &&
               memcmp(received, message, size) == 0) {
        outcome = "received";
    } /* else dropped on the way in, silently */
out:
    printf("%s\n", outcome);
    if (sender >= 0)
        close(sender);
    if (receiver >= 0)
        close(receiver);
    free(message);
    free(received);
    return 0;
}

static int UdpStreamCommand(const char *text, const char *port, const char *source, const char *stopFile)
{
    const struct timespec pause = {0, 1000000};
    struct sockaddr_storage address;
    socklen_t length = ParseAddress(text, port, &address);
    unsigned long sent = 0, received = 0;
    char message[8];
    int receiver, sender, stopping = 0;

    if (!length)
        return 2;
    receiver = socket(address.ss_family, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sender = socket(address.ss_family, SOCK_DGRAM, 0);
    if (bind(receiver, (struct sockaddr *)&address, length) != 0 || BindSource(sender, source) != 0) {
        printf("bind-failed\n");
        return 0;
    }
    /* After the stop file appears, one last wait takes what is still on its way. */
    while (!stopping) {
        stopping = access(stopFile, F_OK) == 0;
        if (!stopping &&
            (sendto(sender, "probe", 5, 0, (struct sockaddr *)&address, length) == 5 || errno == EPERM))
            sent++;
        if (stopping) {
            struct pollfd last = {.fd = receiver, .events = POLLIN};

            poll(&last, 1, 100);
        }
        while (recv(receiver, message, sizeof(message), MSG_DONTWAIT) > 0)
            received++;
        nanosleep(&pause, NULL);
    }
    printf("sent %lu received %lu\n", sent, received);
    close(sender);
    close(receiver);
    return 0;
}

static int UnixCommand(const char *path)
{
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    int listener = socket(AF_UNIX, SOCK_STREAM, 0), client = socket(AF_UNIX, SOCK_STREAM, 0), server = -1;
    int ok;

    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path);
    unlink(path);
    ok = bind(listener, (struct sockaddr *)&address, sizeof(address)) == 0 && listen(listener, 1) == 0 &&
         connect(client, (struct sockaddr *)&address, sizeof(address)) == 0 &&
         (server = accept(listener, NULL, NULL)) >= 0;
    printf("%s\n", ok ? "connected" : "failed");
    if (server >= 0)
        close(server);
    close(client);
    close(listener);
    unlink(path);
    return 0;
}

/* Drops `capability` from every set of this process and from what it could ever regain. */
static int DropCapability(int capability)
{
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
    unsigned int word = (unsigned int)capability / 32, bit = 1u << (capability % 32);

    if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0 || syscall(SYS_capget, &header, data) != 0)
        return -1;
    data[word].effective &= ~bit;
    data[word].permitted &= ~bit;
    data[word].inheritable &= ~bit;
    return (int)syscall(SYS_capset, &header, data);
}

static void WaitForFile(const char *path)
{
    struct stat status;

    while (stat(path, &status) != 0)
        usleep(20000);
}

/* Writes `text` to `path` whole, so that a reader that sees the file sees all of it. */
static void PublishFile(const char *path, const char *text)
{
    char temporary[512];
    FILE *out;

    snprintf(temporary, sizeof(temporary), "%s.tmp", path);
    out = fopen(temporary, "w");
    if (!out)
        exit(1);
    fputs(text, out);
    fclose(out);
    rename(temporary, path);
}

static int TreeCommand(const char *file, int children)
{
    int pipes[2];
    char text[4096];
    size_t used;
    int i;

    /* The tree outlives whoever reads this program's output: it must not hold the pipe. */
    int null = open("/dev/null", O_WRONLY);

    if (null < 0 || dup2(null, STDOUT_FILENO) < 0 || dup2(null, STDERR_FILENO) < 0 || pipe(pipes) != 0)
        return 1;
    close(null);
    used = (size_t)snprintf(text, sizeof(text), "%d", (int)getpid());
    for (i = 0; i < children; i++) {
        pid_t child = fork();

        if (child == 0) {
            pid_t grandchild = fork();

            if (grandchild == 0) {
                for (;;)
                    pause();
            }
            /* Tell the root the grandchild's pid, then wait to be killed. */
            if (write(pipes[1], &grandchild, sizeof(grandchild)) != sizeof(grandchild))
                _exit(1);
            for (;;)
                pause();
        }
        used += (size_t)snprintf(text + used, sizeof(text) - used, " %d", (int)child);
    }
    for (i = 0; i < children; i++) {
        pid_t grandchild;

        if (read(pipes[0], &grandchild, sizeof(grandchild)) != sizeof(grandchild))
            return 1;
        used += (size_t)snprintf(text + used, sizeof(text) - used, " %d", (int)grandchild);
    }
    snprintf(text + used, sizeof(text) - used, "\n");
    PublishFile(file, text);
    for (;;)
        pause();
}

/* Forks and execs this program with the arguments; the child's pid. */
static pid_t Spawn(char *const arguments[])
{
    pid_t child = fork();

    if (child == 0) {
        execv("/proc/self/exe", arguments);
        _exit(127);
    }
    return child;
}

static int LineageCommand(const char *file, const char *children)
{
    char *noop[] = {"guest_probe", "noop", NULL};
    char *tree[] = {"guest_probe", "tree", (char *)file, (char *)children, NULL};
    pid_t before, root, after;

    before = Spawn(noop);
    waitpid(before, NULL, 0);
    root = Spawn(tree);
    WaitForFile(file);
    after = Spawn(noop);
    waitpid(after, NULL, 0);
    printf("%d %d %d\n", (int)before, (int)root, (int)after);
    return 0;
}

/* A pid is dead when it is gone or a zombie. */
static int DeadCommand(int count, char **pids)
{
    int dead = 0, i;

    for (i = 0; i < count; i++) {
        char path[64], state = 0;
        FILE *stat;

        snprintf(path, sizeof(path), "/proc/%s/stat", pids[i]);
        stat = fopen(path, "r");
        if (!stat || fscanf(stat, "%*d (%*[^)]) %c", &state) != 1 || state == 'Z')
            dead++;
        if (stat)
            fclose(stat);
    }
    printf("%d\n", dead);
    return 0;
}

static void *EndAtOnce(void *unused)
{
    return unused;
}

static void *StayUntilKilled(void *unused)
{
    for (;;)
        pause();
    return unused;
}

/* One storm child: a thread that ends and one that stays until the exec ends it. */
static void StormChild(char **program)
{
    pthread_t ending, staying;

    if (pthread_create(&ending, NULL, EndAtOnce, NULL) == 0)
        pthread_join(ending, NULL);
    pthread_create(&staying, NULL, StayUntilKilled, NULL);
    execv(program[0], program);
    _exit(127);
}

/* `program`: the children's program and its arguments, NULL-terminated. */
static int StormCommand(const char *file, int workers, int children, char **program)
{
    int pipes[2], w, total = 0;
    FILE *out = fopen(file, "w");

    if (!out || pipe(pipes) != 0)
        return 1;
    for (w = 0; w < workers; w++) {
        if (fork() == 0) {
            int i, done = 0;

            for (i = 0; i < children; i++) {
                int status;
                pid_t child = fork();

                if (child == 0)
                    StormChild(program);
                if (child < 0)
                    continue;
                if (write(pipes[1], &child, sizeof(child)) != sizeof(child))
                    _exit(1);
                if (waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0)
                    done++;
            }
            _exit(done == children ? 0 : 1);
        }
    }
    close(pipes[1]);
    for (;;) {
        pid_t child;

        if (read(pipes[0], &child, sizeof(child)) != sizeof(child))
            break;
        fprintf(out, "%d\n", (int)child);
        total++;
    }
    fclose(out);
    for (w = 0; w < workers; w++) {
        int status;

        if (wait(&status) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            total = -1;
    }
    printf("%d\n", total);
    return 0;
}

static int Dispatch(int argc, char **argv);

/* Runs the command (argv[0]: a command of this program, or a program given by its path). */
static int WithoutCapabilityCommand(int capability, int argc, char **argv)
{
    if (DropCapability(capability) != 0) {
        printf("drop-failed %d\n", -errno);
        return 1;
    }
    if (argv[0][0] == '/') {
        execv(argv[0], argv);
        printf("exec-failed %d\n", -errno);
        return 1;
    }
    return Dispatch(argc, argv);
}

static long long Nanoseconds(void)
{
    struct timespec now;

    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

static int CompareLongLong(const void *a, const void *b)
{
    long long x = *(const long long *)a, y = *(const long long *)b;

    return (x > y) - (x < y);
}

/* The cost of an exec as a user feels it: fork, exec, exit and wait, N times in a row. */
static int ExecLoopCommand(const char *program, int runs, int touch)
{
    char *arguments[] = {(char *)program, "noop", NULL};
    long long start, *times = calloc(runs > 0 ? (size_t)runs : 1, sizeof(*times));
    int i, status, failed = 0;
    pid_t child;

    if (!times)
        return 1;
    start = Nanoseconds();
    for (i = 0; i < runs; i++) {
        long long runStart;

        if (touch && chmod(program, 0755) != 0)
            failed++;
        runStart = Nanoseconds();
        child = fork();
        if (child == 0) {
            execv(program, arguments);
            _exit(127);
        }
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
            failed++;
        times[i] = Nanoseconds() - runStart;
    }
    printf("%lld %d", Nanoseconds() - start, failed);
    qsort(times, (size_t)runs, sizeof(*times), CompareLongLong);
    if (runs > 0)
        printf(" %lld %lld", times[runs / 2], times[runs * 9 / 10]);
    printf("\n");
    free(times);
    return 0;
}

/* argv[0] is the command's name. */
static int Dispatch(int argc, char **argv)
{
    struct UdpProbe udp = {0, 0, NULL, NULL, NULL};
    const int from = argc == 5 && strcmp(argv[3], "from") == 0;

    if (argc == 3 && strcmp(argv[0], "write") == 0)
        return WriteCommand(argv[1], argv[2], -1);
    if (argc == 4 && strcmp(argv[0], "pwrite") == 0)
        return WriteCommand(argv[1], argv[3], strtoll(argv[2], NULL, 10));
    if (argc == 3 && strcmp(argv[0], "read") == 0)
        return ReadCommand(argv[1], argv[2]);
    if (argc == 3 && strcmp(argv[0], "rules") == 0)
        return RulesCommand(argv[1], argv[2]);
    if ((argc == 3 || from) && strcmp(argv[0], "tcp") == 0)
        return TcpCommand(argv[1], argv[2], from ? argv[4] : NULL);
    if (argc == 3 && strcmp(argv[0], "udp") == 0)
        return UdpCommand(argv[1], argv[2], &udp);
    if (argc == 4 && strcmp(argv[0], "udp") == 0 && strcmp(argv[3], "options") == 0) {
        udp.withOptions = 1;
        return UdpCommand(argv[1], argv[2], &udp);
    }
    if (from && strcmp(argv[0], "udp") == 0) {
        udp.source = argv[4];
        return UdpCommand(argv[1], argv[2], &udp);
    }
    if (argc == 5 && strcmp(argv[0], "udp") == 0 && strcmp(argv[3], "size") == 0) {
        udp.size = strtoul(argv[4], NULL, 10);
        return UdpCommand(argv[1], argv[2], &udp);
    }
    if (argc == 5 && strcmp(argv[0], "udp-via") == 0) {
        udp.senderPid = argv[1];
        udp.receiverPid = argv[2];
        return UdpCommand(argv[3], argv[4], &udp);
    }
    if (argc == 5 && strcmp(argv[0], "udp-stream") == 0)
        return UdpStreamCommand(argv[1], argv[2], argv[3], argv[4]);
    if (argc == 2 && strcmp(argv[0], "unix") == 0)
        return UnixCommand(argv[1]);
    if (argc == 3 && strcmp(argv[0], "sockets") == 0)
        return SocketsCommand(argv[1], argv[2]);
    if (argc >= 2 && strcmp(argv[0], "as-nonadmin") == 0)
        return WithoutCapabilityCommand(CAP_SYS_ADMIN, argc - 1, argv + 1);
    if (argc >= 2 && strcmp(argv[0], "as-nonadmin-net") == 0)
        return WithoutCapabilityCommand(CAP_NET_ADMIN, argc - 1, argv + 1);
    if (argc == 1 && strcmp(argv[0], "noop") == 0)
        return 0;
    if (argc == 2 && strcmp(argv[0], "wait") == 0) {
        WaitForFile(argv[1]);
        return 0;
    }
    if (argc >= 2 && strcmp(argv[0], "exec") == 0) {
        execv(argv[1], argv + 1);
        printf("exec-failed %d\n", -errno);
        return 1;
    }
    if (argc == 2 && strcmp(argv[0], "badexec") == 0) {
        char *arguments[] = {argv[1], NULL};

        execv(argv[1], arguments);
        printf("%d\n", -errno);
        return 0;
    }
    if (argc == 3 && strcmp(argv[0], "tree") == 0)
        return TreeCommand(argv[1], atoi(argv[2]));
    if (argc == 3 && strcmp(argv[0], "lineage") == 0)
        return LineageCommand(argv[1], argv[2]);
    if (argc >= 2 && strcmp(argv[0], "dead") == 0)
        return DeadCommand(argc - 1, argv + 1);
    if (argc >= 4 && strcmp(argv[0], "storm") == 0) {
        static char *defaultProgram[] = {"/bin/true", NULL};

        return StormCommand(argv[1], atoi(argv[2]), atoi(argv[3]), argc > 4 ? argv + 4 : defaultProgram);
    }
    if ((argc == 3 || (argc == 4 && strcmp(argv[3], "touch") == 0)) && strcmp(argv[0], "execloop") == 0)
        return ExecLoopCommand(argv[1], atoi(argv[2]), argc == 4);
    fprintf(stderr,
            "usage: guest_probe [as-nonadmin | as-nonadmin-net] write|read|rules|tcp|udp|udp-via|unix|"
            "noop|wait|exec|badexec|tree|lineage|dead|storm|execloop ARG... (see the source)\n");
    return 2;
}

int main(int argc, char **argv)
{
    return Dispatch(argc - 1, argv + 1);
}
